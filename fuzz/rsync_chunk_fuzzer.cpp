// The rules for one chunk of rsync's output: any bytes. The reader never reads outside the
// chunk (AddressSanitizer watches it), the effects agree with each other, the percentage
// and the completion agree with a plain reading of their rules, and a summary line placed
// anywhere in a chunk gives back its own byte count.

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "settings/arguments.h"
#include "tools/rsync_output.h"

namespace {

using dravel::tools::ChunkEffects;
using dravel::tools::readRsyncChunk;

std::string asciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The percentage rule read on its own: the first "%", not the first byte; the text from the
// last space before it; a decimal integer of at least 0.
std::optional<int64_t> referencePercentage(std::string_view chunk) {
  const size_t cut = chunk.find('%');
  if (cut == std::string_view::npos || cut == 0) return std::nullopt;
  const size_t space = chunk.rfind(' ', cut);
  const size_t begin = space == std::string_view::npos ? 0 : space + 1;
  const std::optional<int64_t> value =
      dravel::settings::parseDecimal(chunk.substr(begin, cut - begin));
  if (!value || *value < 0) return std::nullopt;
  return value;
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

// Reads the chunk from a buffer of exactly its size, so that any read past it is caught.
ChunkEffects readExactly(std::string_view chunk) {
  const auto copy = std::make_unique<char[]>(chunk.size());
  std::copy(chunk.begin(), chunk.end(), copy.get());
  return readRsyncChunk(std::string_view(copy.get(), chunk.size()));
}

void checkConsistent(const ChunkEffects& effects, std::string_view chunk) {
  DRAVEL_FUZZ_CHECK(!(effects.sentBytes && effects.conversionError), chunk);
  DRAVEL_FUZZ_CHECK(!(effects.complete && effects.barValue), chunk);
  if (effects.sentBytes) {
    DRAVEL_FUZZ_CHECK(std::isfinite(*effects.sentBytes), chunk);
    DRAVEL_FUZZ_CHECK(*effects.sentBytes >= 0, chunk);
    const std::string folded = asciiLower(chunk);
    DRAVEL_FUZZ_CHECK(folded.find("sent ") != std::string::npos, chunk);
    DRAVEL_FUZZ_CHECK(folded.find("received") != std::string::npos, chunk);
  }
  if (effects.barValue) DRAVEL_FUZZ_CHECK(*effects.barValue >= 0, chunk);
  // rsync's closing statistics stand on a line of their own ("\r" or "\n" around it).
  bool closingLine = false;
  const std::string lower = asciiLower(chunk);
  size_t begin = 0;
  while (begin <= lower.size()) {
    size_t end = lower.find_first_of("\r\n", begin);
    if (end == std::string::npos) end = lower.size();
    const std::string_view line = std::string_view(lower).substr(begin, end - begin);
    closingLine = closingLine || (line.starts_with("total size is") &&
                                  line.find("speedup is") != std::string_view::npos);
    begin = end + 1;
  }
  DRAVEL_FUZZ_CHECK(effects.complete == closingLine, chunk);
  if (!effects.complete) DRAVEL_FUZZ_CHECK(effects.barValue == referencePercentage(chunk), chunk);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view chunk = dravel::fuzz::asText(data, size);
  checkConsistent(readExactly(chunk), chunk);

  // The same bytes around a real summary line: its number comes back exactly, unless the
  // bytes around it hold a summary of their own.
  if (size < 10) return 0;
  uint64_t sent = 0;
  for (size_t i = 0; i < 6; ++i) sent = (sent << 8) | data[i];
  const std::string_view rest = chunk.substr(6);
  const size_t split = data[0] % (rest.size() + 1);
  const std::string_view before = rest.substr(0, split);
  const std::string_view after = rest.substr(split);
  const std::string summary =
      "\nsent " + grouped(sent) + " bytes  received 73 bytes  1,234.00 bytes/sec\n";
  const std::string built = std::string(before) + summary + std::string(after);
  const ChunkEffects effects = readExactly(built);
  checkConsistent(effects, built);
  if (asciiLower(before).find("sent") == std::string::npos &&
      asciiLower(after).find("sent") == std::string::npos) {
    DRAVEL_FUZZ_CHECK(effects.sentBytes.has_value(), built);
    DRAVEL_FUZZ_CHECK(*effects.sentBytes == static_cast<double>(sent), built);
  }
  return 0;
}
