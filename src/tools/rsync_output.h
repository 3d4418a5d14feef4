#pragma once

// The rules that turn one chunk of rsync's standard output into effects on its transfer: the
// bytes rsync reports as sent, the file bar's percentage, and the end of the reading.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dravel::tools {

// What one chunk asks of its transfer. A chunk is examined on its own: text split between two
// chunks is found in neither.
struct ChunkEffects {
  // The byte count of rsync's summary line ("sent 5,001,310 bytes  received 73 bytes ..."),
  // with its "," and "." grouping removed.
  std::optional<double> sentBytes;
  // Set instead of `sentBytes` when the summary line's number cannot be read as a number.
  std::optional<std::string> conversionError;
  // rsync's closing statistics ("total size is ...  speedup is ..."): complete the bar and
  // stop reading. When set, `barValue` is empty.
  bool complete = false;
  // The percentage to set the file bar to, from the first "%" of the chunk.
  std::optional<int64_t> barValue;
};

// Applies, in this order, the byte-summary, completion and percentage rules to `chunk`. Pure;
// any bytes at all are accepted.
ChunkEffects readRsyncChunk(std::string_view chunk);

// `text` without the carriage returns and line feeds at its start and end; nothing else is
// removed. ssh under sshpass ends its messages with "\r\n".
std::string_view trimLineBreaks(std::string_view text);

// True when a transfer's (trimmed) standard error says only that rsync lost a race to create
// a folder with --mkpath ('rsync: [Receiver] mkdir "..." failed: File exists (17)'), with at
// most rsync's own closing "rsync error: ..." line besides. The folder exists by then, so the
// same transfer can simply be run again.
bool isFolderRaceFailure(std::string_view errorText);

}  // namespace dravel::tools
