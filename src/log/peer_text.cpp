#include "log/peer_text.h"

#include <mutex>
#include <unordered_set>

namespace dravel::log {
namespace {

// Every peer line shown so far, by the connection test and by every transfer: an advisory
// that each connection prints is shown once, not once per file.
std::mutex gShownMutex;
std::unordered_set<std::string> gShown;  // guarded by gShownMutex
// The lines peers printed on runs that worked.
std::unordered_set<std::string> gNotices;  // guarded by gShownMutex

// The lines of `lines` that are not in `known`, each once, in their order; the caller holds
// gShownMutex.
std::vector<std::string> linesNotIn(const std::unordered_set<std::string>& known,
                                    const std::vector<std::string>& lines) {
  std::vector<std::string> left;
  std::unordered_set<std::string_view> seen;
  for (const std::string& line : lines) {
    if (known.count(line) == 0 && seen.insert(line).second) left.push_back(line);
  }
  return left;
}

}  // namespace

std::string_view trimLineBreaks(std::string_view text) {
  const size_t begin = text.find_first_not_of("\r\n");
  if (begin == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of("\r\n");
  return text.substr(begin, end - begin + 1);
}

std::vector<std::string> textLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(begin, end - begin);
    // ssh under sshpass ends its lines with "\r\n".
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
    begin = end + 1;
  }
  return lines;
}

std::vector<std::string> unshownLines(const std::vector<std::string>& lines) {
  std::lock_guard lock(gShownMutex);
  return linesNotIn(gShown, lines);
}

std::vector<std::string> claimUnshownLines(const std::vector<std::string>& lines) {
  std::vector<std::string> claimed;
  std::lock_guard lock(gShownMutex);
  for (const std::string& line : lines) {
    // insert fails for a line shown before, and for a repeat within this same text.
    if (gShown.insert(line).second) claimed.push_back(line);
  }
  return claimed;
}

void rememberNotices(const std::vector<std::string>& lines) {
  std::lock_guard lock(gShownMutex);
  gNotices.insert(lines.begin(), lines.end());
}

std::vector<std::string> withoutNotices(const std::vector<std::string>& lines) {
  std::lock_guard lock(gShownMutex);
  return linesNotIn(gNotices, lines);
}

std::string omittedOutputLine(uint64_t omittedBytes) {
  return "(" + std::to_string(omittedBytes) + " more bytes of output not shown)";
}

std::string joinedLines(const std::vector<std::string>& lines) {
  std::string joined;
  for (const std::string& line : lines) {
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  return joined;
}

}  // namespace dravel::log
