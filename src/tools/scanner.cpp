/*
 * Turns the source setting into a flat list of paths kept in file-wide state. getSourceFiles
 * checks the source's status, then either appends the path itself or passes fillSourceFiles to the
 * tree walk, which appends entries that are not directories and counts read errors. The skipped
 * count therefore stays 0 until a scan has run.
 */
#include "tools/scanner.h"

#include <sys/stat.h>

#include <cerrno>

#include "log/log.h"
#include "settings/variables.h"

namespace dravel::tools {
namespace {

SourceFileList sourceFiles;
int64_t skippedDirectoryCount = 0;

}  // namespace

void SourceFileList::push_back(std::string_view path) {
  bytes_.append(path);
  // A path begins where the previous one ended, so its end offset is enough: after "a/b" and
  // "a/cd", ends_ holds 3 and 7, and index 1 reads 4 bytes from offset 3.
  ends_.push_back(bytes_.size());
}

std::string_view SourceFileList::operator[](size_t index) const {
  const size_t begin = index == 0 ? 0 : ends_[index - 1];
  return std::string_view(bytes_).substr(begin, ends_[index] - begin);
}

std::optional<platform::Error> fillSourceFiles(std::string_view path,
                                               const platform::WalkEntry* dir,
                                               const platform::Error* err) {
  if (err != nullptr) {
    // An unreadable directory must not end the walk unseen: say so, and go on.
    log::Warning("encountered an error reading a directory", {path, err->text});
    ++skippedDirectoryCount;
    return std::nullopt;
  }
  // An entry with neither an error nor details is listed as a file.
  if (dir != nullptr && dir->isDirectory) return std::nullopt;
  sourceFiles.push_back(path);
  return std::nullopt;
}

const SourceFileList& getSourceFiles() {
  const int64_t start = log::unixMillis();
  const std::string& source = settings::Source;
  struct stat stats {};
  // stat follows symbolic links, so a link to a directory takes the walk branch.
  if (::stat(source.c_str(), &stats) != 0) {
    log::Error("encountered an error getting the stats for the source",
               {platform::errorText(errno)});
    log::FatalExiting();
  }
  if (S_ISDIR(stats.st_mode)) {
    log::Info("scanning source...", {source});
    platform::walkTree(source, fillSourceFiles);
    log::InfoTimed("found " + std::to_string(sourceFiles.size()) + " source files", start);
  } else {
    sourceFiles.push_back(source);
  }
  return sourceFiles;
}

int64_t skippedDirectories() { return skippedDirectoryCount; }

}  // namespace dravel::tools
