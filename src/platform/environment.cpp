/*
 * Copies the process environment once, cutting PATH down to its absolute entries, and hands out a
 * null-terminated pointer array over those copies that stays valid until the process exits.
 */
#include "platform/environment.h"

extern char** environ;

namespace dravel::platform {
namespace {

// The environment kept for the run, with the pointer vector that a child's execve reads.
class KeptEnvironment {
 public:
  KeptEnvironment() : entries_(childEnvironmentOf(environ)) {
    pointers_.reserve(entries_.size() + 1);
    // The pointers lead into the strings' own buffers, so entries_ must not change once they are
    // taken.
    for (std::string& entry : entries_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
  }
  char* const* get() const { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

}  // namespace

std::string absoluteSearchPath(std::string_view searchPath) {
  std::string kept;
  size_t begin = 0;
  // "/a::b:/c" splits into "/a", "", "b" and "/c" and gives "/a:/c"; the last piece sets begin to
  // size + 1, which ends the loop.
  while (begin <= searchPath.size()) {
    size_t end = searchPath.find(':', begin);
    if (end == std::string_view::npos) end = searchPath.size();
    const std::string_view dir = searchPath.substr(begin, end - begin);
    if (dir.starts_with('/')) {
      if (!kept.empty()) kept += ':';
      kept += dir;
    }
    begin = end + 1;
  }
  return kept;
}

std::vector<std::string> childEnvironmentOf(const char* const* environment) {
  static constexpr std::string_view kPath = "PATH=";
  std::vector<std::string> entries;
  for (const char* const* entry = environment; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    if (!text.starts_with(kPath)) {
      entries.emplace_back(text);
      continue;
    }
    const std::string searchPath = absoluteSearchPath(text.substr(kPath.size()));
    if (!searchPath.empty()) entries.push_back(std::string(kPath) + searchPath);
  }
  return entries;
}

char* const* childEnvironment() {
  // Threads that make the first call together still build it only once: the language guards a
  // local static's initialisation.
  static const KeptEnvironment kept;
  return kept.get();
}

}  // namespace dravel::platform
