#include "platform/scratch_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

namespace dravel::platform {
namespace {

// Folders made and not yet removed. An ending removes them on its own thread while their
// owners may still run: each removal happens once, under the lock.
std::mutex gScratchMutex;
std::set<std::string> gScratchFolders;  // guarded by gScratchMutex
// Set by the first removeScratchFolders: the ending has begun, and no folder may be made any
// more, since nothing would remove it before the exit.
bool gEnding = false;  // guarded by gScratchMutex

// Removes what `fd` (an open folder) holds, then closes it. The folder is the run's own and
// flat but for folders it made itself; nothing in it is followed.
void removeContents(int fd) {
  DIR* folder = ::fdopendir(fd);
  if (folder == nullptr) {
    ::close(fd);
    return;
  }
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (::unlinkat(fd, entry->d_name, 0) == 0 || errno != EISDIR) continue;
    const int inner = ::openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (inner >= 0) removeContents(inner);
    ::unlinkat(fd, entry->d_name, AT_REMOVEDIR);
  }
  ::closedir(folder);
}

// Removes `path` and what it holds; the caller holds gScratchMutex.
void removeFolder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) removeContents(fd);
  ::rmdir(path.c_str());
}

}  // namespace

ScratchFolder::ScratchFolder(ScratchFolder&& other) noexcept : path_(std::move(other.path_)) {
  other.path_.clear();
}

ScratchFolder& ScratchFolder::operator=(ScratchFolder&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

ScratchFolder::~ScratchFolder() { release(); }

void ScratchFolder::release() {
  if (path_.empty()) return;
  std::lock_guard lock(gScratchMutex);
  // An ending may have removed it already.
  if (gScratchFolders.erase(path_) > 0) removeFolder(path_);
  path_.clear();
}

ScratchFolderResult makeScratchFolder(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  std::string pattern = base + (base.ends_with('/') ? "" : "/") + std::string(prefix) + "-XXXXXX";
  ScratchFolderResult result;
  // Registered under the lock that removes it, so that an ending between the two steps still
  // finds it.
  std::lock_guard lock(gScratchMutex);
  if (gEnding) {
    result.error = Error{"cannot make the private folder " + pattern + ": the run is ending"};
    return result;
  }
  if (::mkdtemp(pattern.data()) == nullptr) {
    const int failure = errno;
    pattern.resize(pattern.size() - 6);
    result.error =
        Error{"cannot make the private folder " + pattern + "XXXXXX: " + errorText(failure)};
    return result;
  }
  gScratchFolders.insert(pattern);
  result.folder.emplace(ScratchFolder(pattern));
  return result;
}

void removeScratchFolders() {
  std::lock_guard lock(gScratchMutex);
  gEnding = true;
  for (const std::string& path : gScratchFolders) removeFolder(path);
  gScratchFolders.clear();
}

}  // namespace dravel::platform
