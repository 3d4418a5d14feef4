#include "tools/rsync_output.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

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
bool readSummaryLine(std::string_view line, SentReading& reading) {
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
    reading.conversionError =
        "\"" + std::string(number) + "\": " + platform::errorText(static_cast<int>(error));
  } else {
    reading.bytes = value;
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

std::optional<int64_t> RsyncOutputReader::read(std::string_view chunk) {
  if (closed_) return std::nullopt;
  size_t begin = 0;
  while (true) {
    const size_t end = chunk.find_first_of("\r\n", begin);
    if (end == std::string_view::npos) break;
    endLine(chunk.substr(begin, end - begin));
    begin = end + 1;
    if (closed_) return std::nullopt;
  }
  extendPartial(chunk.substr(begin));
  const std::optional<int64_t> percentage = readPercentage(chunk);
  if (!percentage) return std::nullopt;
  return std::min(*percentage, kMostBeforeVerdict);
}

SentReading RsyncOutputReader::finish() {
  // rsync ends every line it writes; a last line without its line feed is read all the same.
  if (!closed_) endLine({});
  return lastSummary_.value_or(SentReading{});
}

void RsyncOutputReader::extendPartial(std::string_view piece) {
  if (partialTooLong_) return;
  if (partial_.size() + piece.size() > kLongestLine) {
    partialTooLong_ = true;
    partial_.clear();
    return;
  }
  partial_.append(piece);
}

void RsyncOutputReader::endLine(std::string_view piece) {
  if (partialTooLong_ || partial_.size() + piece.size() > kLongestLine) {
    // Too long to be one of rsync's own lines: it only parts a summary from what follows.
    lastLineWasSummary_ = false;
  } else if (partial_.empty()) {
    readLine(piece);
  } else {
    partial_.append(piece);
    readLine(partial_);
  }
  partial_.clear();
  partialTooLong_ = false;
}

void RsyncOutputReader::readLine(std::string_view line) {
  // Blank lines (rsync writes one before its summary, and "\r\n" leaves an empty one) part
  // nothing.
  if (line.empty()) return;
  SentReading reading;
  if (readSummaryLine(line, reading)) {
    lastSummary_ = std::move(reading);
    lastLineWasSummary_ = true;
    return;
  }
  if (lastLineWasSummary_ && isCompletionLine(line)) {
    closed_ = true;
    return;
  }
  lastLineWasSummary_ = false;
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
