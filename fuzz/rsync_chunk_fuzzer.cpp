// The reader of rsync's output: any bytes, cut into chunks anywhere. The reader never reads
// outside a chunk (AddressSanitizer watches it); each chunk's percentage agrees with a plain
// reading of its rule; where the chunks are cut changes neither the byte count nor the end of
// the reading; and rsync's closing pair written after any output gives back its own count.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "settings/arguments.h"
#include "tools/rsync_output.h"

namespace {

using dravel::tools::RsyncOutputReader;
using dravel::tools::SentReading;

// The percentage rule read on its own: the first "%", not the first byte; the text from the
// last space before it; a decimal integer of at least 0, held below 100 until the verdict.
std::optional<int64_t> referencePercentage(std::string_view chunk) {
  const size_t cut = chunk.find('%');
  if (cut == std::string_view::npos || cut == 0) return std::nullopt;
  const size_t space = chunk.rfind(' ', cut);
  const size_t begin = space == std::string_view::npos ? 0 : space + 1;
  const std::optional<int64_t> value =
      dravel::settings::parseDecimal(chunk.substr(begin, cut - begin));
  if (!value || *value < 0) return std::nullopt;
  return std::min(*value, RsyncOutputReader::kMostBeforeVerdict);
}

// `number` written with "," between groups of three digits, as rsync writes it.
std::string grouped(uint64_t number) {
  std::string digits = std::to_string(number);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// What a reading ended with.
struct Ending {
  SentReading sent;
  bool closed = false;
};

// Reads `stream` in the chunks `cuts` ends them at, each from a buffer of exactly its size so
// that any read past it is caught, and checks every chunk's percentage.
Ending readInChunks(std::string_view stream, const std::vector<size_t>& cuts) {
  RsyncOutputReader reader;
  size_t begin = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    const size_t end = i < cuts.size() ? cuts[i] : stream.size();
    const std::string_view chunk = stream.substr(begin, end - begin);
    const auto copy = std::make_unique<char[]>(chunk.size());
    std::copy(chunk.begin(), chunk.end(), copy.get());
    const bool closedBefore = reader.closed();
    const std::optional<int64_t> barValue = reader.read(std::string_view(copy.get(), chunk.size()));
    if (closedBefore || reader.closed()) {
      DRAVEL_FUZZ_CHECK(!barValue, chunk);
    } else {
      DRAVEL_FUZZ_CHECK(barValue == referencePercentage(chunk), chunk);
    }
    begin = end;
  }
  Ending ending;
  // finish reads a last line without its line break, which may close the pair.
  ending.sent = reader.finish();
  ending.closed = reader.closed();
  DRAVEL_FUZZ_CHECK(!(ending.sent.bytes && ending.sent.conversionError), stream);
  if (ending.sent.bytes) {
    DRAVEL_FUZZ_CHECK(std::isfinite(*ending.sent.bytes), stream);
    DRAVEL_FUZZ_CHECK(*ending.sent.bytes >= 0, stream);
  }
  return ending;
}

bool sameEnding(const Ending& a, const Ending& b) {
  return a.closed == b.closed && a.sent.bytes == b.sent.bytes &&
         a.sent.conversionError == b.sent.conversionError;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  // The first 8 bytes choose the cuts and the number; the rest is the stream.
  const std::string_view stream = dravel::fuzz::asText(data + 8, size - 8);
  std::vector<size_t> cuts;
  for (size_t i = 0; i < 4; ++i) cuts.push_back(data[i] * (stream.size() + 1) / 256);
  std::sort(cuts.begin(), cuts.end());

  const Ending whole = readInChunks(stream, {});
  const Ending pieces = readInChunks(stream, cuts);
  DRAVEL_FUZZ_CHECK(sameEnding(whole, pieces), stream);

  // rsync's closing pair after any output: its own number comes back, unless the output had
  // closed the reading already.
  uint64_t sent = 0;
  for (size_t i = 4; i < 8; ++i) sent = (sent << 8) | data[i];
  const std::string built = std::string(stream) + "\nsent " + grouped(sent) +
                            " bytes  received 73 bytes  1,234.00 bytes/sec\n" +
                            "total size is 5,000  speedup is 1.00\n";
  const Ending withPair = readInChunks(built, cuts);
  DRAVEL_FUZZ_CHECK(withPair.closed, built);
  if (!whole.closed) {
    DRAVEL_FUZZ_CHECK(withPair.sent.bytes == static_cast<double>(sent), built);
  } else {
    DRAVEL_FUZZ_CHECK(sameEnding(withPair, whole), built);
  }
  return 0;
}
