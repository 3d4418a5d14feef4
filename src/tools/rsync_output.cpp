#include "tools/rsync_output.h"

#include <cerrno>
#include <charconv>

#include "platform/error.h"
#include "settings/arguments.h"

namespace dravel::tools {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithFolded(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lowered(text[i]) != prefix[i]) return false;
  }
  return true;
}

bool containsFolded(std::string_view text, std::string_view word) {
  for (size_t at = 0; at + word.size() <= text.size(); ++at) {
    if (startsWithFolded(text.substr(at), word)) return true;
  }
  return false;
}

// rsync's summary line: "sent ", a number with "," or "." grouping, " bytes", and "received"
// later on the line. Only this shape counts: file names and target paths appear in rsync's
// output too, and one that merely holds "sent" or "bytes" must neither add nor end the run.
bool readSummaryLine(std::string_view line, ChunkEffects& effects) {
  if (!startsWithFolded(line, "sent ")) return false;
  std::string_view rest = line.substr(5);
  const size_t numberEnd = rest.find(' ');
  if (numberEnd == 0 || numberEnd == std::string_view::npos) return false;
  const std::string_view number = rest.substr(0, numberEnd);
  if (!isDigit(number.front())) return false;
  std::string digits;
  for (const char c : number) {
    if (isDigit(c)) {
      digits += c;
    } else if (c != ',' && c != '.') {
      return false;
    }
  }
  rest.remove_prefix(numberEnd);
  if (!startsWithFolded(rest, " bytes") || !containsFolded(rest.substr(6), "received")) {
    return false;
  }
  double value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) {
    effects.conversionError =
        "\"" + std::string(number) + "\": " + platform::errorText(static_cast<int>(error));
  } else {
    effects.sentBytes = value;
  }
  return true;
}

// rsync's closing statistics: "total size is N  speedup is M" on one line of its own.
bool isCompletionLine(std::string_view line) {
  return startsWithFolded(line, "total size is") && containsFolded(line, "speedup is");
}

// The first "%" of the chunk and the text from the last space before it: the percentage rsync
// draws on its progress line. Only a space ends the number, so a line break or "\r" before
// the digits makes it no number at all.
std::optional<int64_t> readPercentage(std::string_view chunk) {
  const size_t cut = chunk.find('%');
  if (cut == std::string_view::npos || cut == 0) return std::nullopt;
  const size_t space = chunk.rfind(' ', cut - 1);
  const size_t begin = space == std::string_view::npos ? 0 : space + 1;
  const std::optional<int64_t> value = settings::parseDecimal(chunk.substr(begin, cut - begin));
  if (!value || *value < 0) return std::nullopt;
  return value;
}

}  // namespace

ChunkEffects readRsyncChunk(std::string_view chunk) {
  ChunkEffects effects;
  bool summaryFound = false;
  size_t begin = 0;
  while (begin <= chunk.size()) {
    size_t end = chunk.find_first_of("\r\n", begin);
    if (end == std::string_view::npos) end = chunk.size();
    const std::string_view line = chunk.substr(begin, end - begin);
    if (!summaryFound) summaryFound = readSummaryLine(line, effects);
    if (isCompletionLine(line)) effects.complete = true;
    begin = end + 1;
  }
  if (!effects.complete) effects.barValue = readPercentage(chunk);
  return effects;
}

std::string_view trimLineBreaks(std::string_view text) {
  const size_t begin = text.find_first_not_of("\r\n");
  if (begin == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of("\r\n");
  return text.substr(begin, end - begin + 1);
}

bool isFolderRaceFailure(std::string_view errorText) {
  bool sawRace = false;
  bool sawClosingLine = false;
  size_t begin = 0;
  while (begin <= errorText.size()) {
    size_t end = errorText.find('\n', begin);
    if (end == std::string_view::npos) end = errorText.size();
    std::string_view line = errorText.substr(begin, end - begin);
    if (line.ends_with('\r')) line.remove_suffix(1);
    begin = end + 1;
    if (line.empty()) continue;
    // 17 is EEXIST; rsync prints the number after the system's text, which may be translated.
    if (line.starts_with("rsync: ") && line.find("mkdir \"") != std::string_view::npos &&
        line.ends_with(" (17)")) {
      sawRace = true;
    } else if (line.starts_with("rsync error: ") && !sawClosingLine) {
      sawClosingLine = true;
    } else {
      return false;
    }
  }
  return sawRace;
}

}  // namespace dravel::tools
