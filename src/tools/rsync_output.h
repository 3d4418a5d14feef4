#pragma once

// The rules that read rsync's standard output for its transfer: the file bar's percentage,
// chunk by chunk, and the bytes rsync reports as sent, from whole lines.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dravel::tools {

// The byte count of a summary line ("sent 5,001,310 bytes  received 73 bytes ..."), with its
// "," and "." grouping removed, or the text of a number that cannot be read as one.
struct SentReading {
  std::optional<double> bytes;
  std::optional<std::string> conversionError;
};

// Reads one transfer's stdout as it arrives, in chunks of any size. Lines end at a line feed
// or a carriage return (rsync ends its progress updates with one); a line cut by the end of a
// chunk is joined to the next chunk before it is matched. The sent bytes are those of the
// summary line that rsync's closing line ("total size is ...  speedup is ...") directly
// follows: rsync writes that pair once, after every echo of the file's name, and a name (one
// line) cannot fake both. Without such a pair, the last summary line counts.
class RsyncOutputReader {
 public:
  // The longest line kept whole, far above any line rsync writes of its own: a longer one
  // (a very long file name) is never a summary or closing line, and memory stays bounded.
  static constexpr size_t kLongestLine = 8192;
  // The most a bar shows while rsync runs. rsync prints 100 % once the sender has sent the
  // data, before the receiver has renamed the file and set its attributes, and a file's name
  // may hold "100%": only the success verdict completes a bar.
  static constexpr int64_t kMostBeforeVerdict = 99;

  // Reads the next chunk. Returns the percentage for the file bar from the chunk's first "%"
  // (the text from the last space before it, as a decimal integer of at least 0), held at
  // kMostBeforeVerdict; none when there is no such number, or once the closing pair has
  // arrived, in this chunk or before.
  std::optional<int64_t> read(std::string_view chunk);
  // True once the closing pair has been read: nothing after it changes the bar or the count.
  bool closed() const { return closed_; }
  // Ends the reading (a last line without a line break is matched now) and returns the bytes
  // that count; both fields empty when no summary line was read.
  SentReading finish();

 private:
  // Adds `piece` to the line not yet ended; a line that outgrows kLongestLine is dropped.
  void extendPartial(std::string_view piece);
  // Ends the line not yet ended with `piece` and reads it.
  void endLine(std::string_view piece);
  // Applies the summary and closing rules to one whole line.
  void readLine(std::string_view line);

  std::string partial_;  // the start of a line not yet ended, at most kLongestLine bytes
  bool partialTooLong_ = false;
  bool lastLineWasSummary_ = false;
  std::optional<SentReading> lastSummary_;
  bool closed_ = false;
};

// True when a transfer's (trimmed) standard error says only that rsync lost a race to create
// a folder with --mkpath ('rsync: [Receiver] mkdir "..." failed: File exists (17)'), with at
// most rsync's own closing "rsync error: ..." line besides. The folder exists by then, so the
// same transfer can simply be run again.
bool isFolderRaceFailure(std::string_view errorText);

}  // namespace dravel::tools
