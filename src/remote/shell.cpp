#include "remote/shell.h"

#include <cstdlib>

namespace dravel::remote {

std::optional<std::vector<std::string>> remoteShellWords(std::string_view text) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < text.size()) {
    if (text[at] == ' ') {
      ++at;
      continue;
    }
    std::string word;
    char quote = '\0';
    while (at < text.size() && (text[at] != ' ' || quote != '\0')) {
      const char c = text[at];
      if (quote == '\0' && (c == '\'' || c == '"')) {
        quote = c;
        ++at;
        continue;
      }
      if (quote != '\0' && c == quote) {
        // A doubled quote inside quotes stands for the quote itself.
        if (at + 1 < text.size() && text[at + 1] == quote) {
          word += c;
          at += 2;
          continue;
        }
        quote = '\0';
        ++at;
        continue;
      }
      word += c;
      ++at;
    }
    if (quote != '\0') return std::nullopt;
    words.push_back(std::move(word));
  }
  return words;
}

std::vector<std::string> remoteShellBase() {
  const char* userShell = std::getenv("RSYNC_RSH");
  if (userShell == nullptr || *userShell == '\0') return {"ssh"};
  std::optional<std::vector<std::string>> words = remoteShellWords(userShell);
  // rsync refuses it with words of its own; no options of dravel's are added to it.
  if (!words || words->empty()) return {std::string(userShell)};
  return *words;
}

std::string remoteShellText(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    if (!text.empty()) text += ' ';
    if (!word.empty() && word.find_first_of(" '\"") == std::string::npos) {
      text += word;
      continue;
    }
    text += '\'';
    for (const char c : word) {
      if (c == '\'') text += '\'';
      text += c;
    }
    text += '\'';
  }
  return text;
}

bool runsSsh(const std::vector<std::string>& words) {
  if (words.empty()) return false;
  const std::string_view program = words.front();
  return program == "ssh" || program.ends_with("/ssh");
}

std::vector<std::string> withOptions(const std::vector<std::string>& words,
                                     const std::vector<std::string>& options) {
  std::vector<std::string> result;
  if (words.empty()) return result;
  result.push_back(words.front());
  result.insert(result.end(), options.begin(), options.end());
  result.insert(result.end(), words.begin() + 1, words.end());
  return result;
}

}  // namespace dravel::remote
