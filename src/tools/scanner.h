#pragma once

// The source scan: turns the Source setting into the ordered list of files to transfer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/walk.h"

namespace dravel::tools {

// An append-only list of paths kept in one buffer, so that a tree of millions of files costs
// little beyond the paths themselves. A path's position, from 0, is the file's index.
class SourceFileList {
 public:
  void push_back(std::string_view path);
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // The path at `index`; valid until the next push_back.
  std::string_view operator[](size_t index) const;

 private:
  std::string bytes_;
  std::vector<size_t> ends_;
};

// Builds the source file list once and returns it: the source itself when it is not a
// directory, otherwise every entry below it that is not a directory, in walk order. Logs
// "scanning source..." and the timed count for a directory. A source whose status cannot
// be read ends the process.
const SourceFileList& getSourceFiles();

// The walk's callback: lists `path` unless it is a directory. A directory that cannot be
// read is logged as a warning and skipped; the walk goes on.
std::optional<platform::Error> fillSourceFiles(std::string_view path,
                                               const platform::WalkEntry* dir,
                                               const platform::Error* err);

// How many directories the scan could not read and skipped.
int64_t skippedDirectories();

}  // namespace dravel::tools
