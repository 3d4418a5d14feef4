#pragma once

// Private folders of the run: files that only dravel's children read (lists of names, control
// sockets) live in a folder of mode 0700 of their own, which goes with everything in it when
// its owner is done, and in every other ending of the run too, once the children are gone.

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace dravel::platform {

// One private folder; removed, with what it holds, when the owner goes.
class ScratchFolder {
 public:
  ScratchFolder(ScratchFolder&& other) noexcept;
  // Removes the folder this one held, then takes over `other`'s.
  ScratchFolder& operator=(ScratchFolder&& other) noexcept;
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder();

  // The folder's absolute path.
  const std::string& path() const { return path_; }

 private:
  friend struct ScratchFolderResult makeScratchFolder(std::string_view prefix,
                                                      std::string_view parent);
  explicit ScratchFolder(std::string path) : path_(std::move(path)) {}
  // Removes the folder, unless an ending did.
  void release();
  std::string path_;  // empty once moved from
};

struct ScratchFolderResult {
  std::optional<ScratchFolder> folder;
  std::optional<Error> error;
};

// Makes a new folder PREFIX-XXXXXX of mode 0700 in `parent`, or when that is empty in TMPDIR
// (when that is an absolute path) or else /tmp, with its owner file (.owner,
// formatFolderOwner), and registers it for removeScratchFolders; stale folders of the prefix in
// that folder go first (removeStaleScratchFolders). The error names the folder it tried to make
// and why it could not; once removeScratchFolders has run (an ending has begun), every call
// fails with "the run is ending" and makes nothing.
ScratchFolderResult makeScratchFolder(std::string_view prefix, std::string_view parent = {});

// Who made a private folder, as its file .owner names it: enough to tell later, from another
// process, that the maker has gone.
struct FolderOwner {
  long long pid = 0;
  unsigned long long startTime = 0;  // the process's start (field 22 of /proc/PID/stat)
  std::string bootId;                // /proc/sys/kernel/random/boot_id
  std::string pidNamespace;          // the link /proc/self/ns/pid ("pid:[N]")
};

// "PID START BOOT NAMESPACE\n".
std::string formatFolderOwner(const FolderOwner& owner);
// The owner formatFolderOwner wrote; nullopt for any other text.
std::optional<FolderOwner> parseFolderOwner(std::string_view text);

// Removes the private folders PREFIX-XXXXXX in `base` that a dravel left when it was killed
// (SIGKILL: no ending ran): only a folder of this user, of mode 0700, whose owner file names a
// process of this pid namespace that no longer runs (no process of its pid started when it did,
// or the machine booted since). A folder without that file, or whose owner cannot be told, stays.
// makeScratchFolder calls it for its prefix before it makes a folder.
void removeStaleScratchFolders(const std::string& base, std::string_view prefix);

// Removes every scratch folder that still exists, with what it holds, and makes
// makeScratchFolder fail from now on. For the thread that ends the run, once no child can read
// them any more; safe from any thread, and more than once.
void removeScratchFolders();

}  // namespace dravel::platform
