#pragma once

// The folders of the run on the target: the folders that hold listed files, from the source
// folder down, made before the first file goes in (no more open than their source folders)
// and given their source folders' exact modes and times (and, as root, owners) once the last
// file is in, as `rsync -a` leaves them. Folders that hold no listed file stay out.

#include <string>
#include <string_view>
#include <vector>

#include "tools/scanner.h"

namespace dravel::tools {

// The folders of a source listing, as one rsync of the folders alone copies them from `base`
// into `destination`.
struct FolderSet {
  // The folder rsync reads them from: the cleaned source folder when its contents go straight
  // into the target folder, else the folder that holds it.
  std::string base;
  // The target folder, named as the files' commands name it.
  std::string destination;
  // Every folder that holds a listed file, from the source folder down, relative to `base`,
  // parents first; "." is `base` itself, when the source folder is the target folder's copy.
  std::vector<std::string> folders;
};

// The folders of `files` (a getSourceFiles listing) below Source; none when Source is not a
// folder or no file is listed below it. Pure text; reads Source and Target.
FolderSet folderSetOf(const SourceFileList& files);

// A name as an rsync filter pattern matches it exactly: when it holds a wildcard ("*", "?",
// "[") each wildcard and backslash gets a backslash before it; otherwise it is left as it is.
std::string exactPattern(std::string_view name);

// Which of the two folder passes to run.
enum class FolderPass {
  // Before the first file: folders made or changed to their source folders' modes with the
  // owner's write and search bits added, so that the files can go in.
  kBefore,
  // After the last file: exactly the source folders' modes, times and, as root, owners.
  kAfter,
};

// Runs one pass over `set` with rsync (no pass at all for an empty set); true when it
// worked. A failure is a warning with rsync's text; a success that rsync or ssh commented on
// with lines not shown before is a warning with those lines. Ends the process when rsync
// cannot be started.
bool runFolderPass(const FolderSet& set, FolderPass pass);

}  // namespace dravel::tools
