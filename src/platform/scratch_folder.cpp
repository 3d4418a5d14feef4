#include "platform/scratch_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <set>

#include "platform/process.h"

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

// The file in each private folder that names the process that made it (formatFolderOwner).
constexpr const char* kOwnerFile = ".owner";

// At most the first `limit` bytes of the file `name` in the folder `folderFd` (AT_FDCWD for an
// absolute path); a link is never followed. Empty when it cannot be read; `missing` tells
// whether it is not there at all.
std::string readSmallFile(int folderFd, const char* name, size_t limit, bool* missing = nullptr) {
  const int fd = ::openat(folderFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (missing != nullptr) *missing = fd < 0 && errno == ENOENT;
  if (fd < 0) return {};
  std::string text(limit, '\0');
  // A small regular file of the run's own: a read that ends at once, also under the lock. A
  // failed read reads nothing.
  const ReadResult got = readChunk(fd, text);
  ::close(fd);
  text.resize(got.count);
  return text;
}

// The first word of `text`, without the line feed after it.
std::string firstWord(std::string text) {
  const size_t end = text.find_first_of(" \n");
  if (end != std::string::npos) text.resize(end);
  return text;
}

// This machine's boot, and the pid namespace of this process: a pid means the same process only
// within both. Empty when /proc cannot tell.
std::string currentBootId() {
  return firstWord(readSmallFile(AT_FDCWD, "/proc/sys/kernel/random/boot_id", 64));
}

std::string currentPidNamespace() {
  std::string link(64, '\0');
  const ssize_t got = ::readlink("/proc/self/ns/pid", link.data(), link.size());
  link.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return firstWord(link);
}

// The start time of the process `pid` (field 22 of /proc/PID/stat); 0 when no such process
// runs, nullopt when that cannot be told.
std::optional<unsigned long long> startTimeOf(long long pid) {
  bool missing = false;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const std::string stat = readSmallFile(AT_FDCWD, path.c_str(), 1024, &missing);
  if (missing) return 0;
  // The name may hold spaces and ")": the fields are counted from the last ")".
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(stat).substr(close + 1);
  for (int field = 3; field <= 22; ++field) {
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    const size_t end = rest.find(' ');
    if (field == 22) {
      unsigned long long start = 0;
      const std::string_view word = rest.substr(0, end);
      const auto [at, error] = std::from_chars(word.data(), word.data() + word.size(), start);
      if (error != std::errc() || at != word.data() + word.size()) return std::nullopt;
      return start;
    }
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

// This process as a folder's owner; empty fields when /proc cannot tell.
FolderOwner currentOwner() {
  FolderOwner owner;
  owner.pid = ::getpid();
  owner.startTime = startTimeOf(owner.pid).value_or(0);
  owner.bootId = currentBootId();
  owner.pidNamespace = currentPidNamespace();
  return owner;
}

// True only when the owner is known to be gone: it ran in this pid namespace, and this boot has
// no process of its pid that started when it did. Any doubt keeps the folder.
bool ownerIsGone(const FolderOwner& owner, const std::string& bootId,
                 const std::string& pidNamespace) {
  if (pidNamespace.empty() || owner.pidNamespace != pidNamespace || bootId.empty()) return false;
  if (owner.bootId != bootId) return true;
  const std::optional<unsigned long long> start = startTimeOf(owner.pid);
  return start && *start != owner.startTime;
}

// Writes the owner file into the new folder `path`; a folder without it is never taken for a
// stale one.
void writeOwner(const std::string& path) {
  const std::string file = path + "/" + kOwnerFile;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = formatFolderOwner(currentOwner());
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace

std::string formatFolderOwner(const FolderOwner& owner) {
  return std::to_string(owner.pid) + " " + std::to_string(owner.startTime) + " " + owner.bootId +
         " " + owner.pidNamespace + "\n";
}

std::optional<FolderOwner> parseFolderOwner(std::string_view text) {
  if (!text.ends_with('\n')) return std::nullopt;
  text.remove_suffix(1);
  if (text.find('\n') != std::string_view::npos) return std::nullopt;
  std::array<std::string_view, 4> words;
  for (size_t index = 0; index < words.size(); ++index) {
    const size_t end = text.find(' ');
    if ((end == std::string_view::npos) != (index + 1 == words.size())) return std::nullopt;
    words[index] = text.substr(0, end);
    if (words[index].empty()) return std::nullopt;
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  FolderOwner owner;
  // Digits alone, as formatFolderOwner writes them: no sign, no leading zero.
  const auto number = [](std::string_view word, auto& value) {
    if (word.size() > 1 && word.front() == '0') return false;
    const auto [at, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    return error == std::errc() && at == word.data() + word.size();
  };
  if (!number(words[0], owner.pid) || owner.pid <= 0 || !number(words[1], owner.startTime)) {
    return std::nullopt;
  }
  owner.bootId = std::string(words[2]);
  owner.pidNamespace = std::string(words[3]);
  return owner;
}

void removeStaleScratchFolders(const std::string& base, std::string_view prefix) {
  const std::string bootId = currentBootId();
  const std::string pidNamespace = currentPidNamespace();
  DIR* folder = ::opendir(base.c_str());
  if (folder == nullptr) return;
  const int baseFd = ::dirfd(folder);
  const std::string start = std::string(prefix) + "-";
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(start) || name.size() != start.size() + 6) continue;
    const int fd = ::openat(baseFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat status {};
    const bool ours = ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) &&
                      status.st_uid == ::geteuid() && (status.st_mode & 07777) == 0700;
    const std::optional<FolderOwner> owner =
        ours ? parseFolderOwner(readSmallFile(fd, kOwnerFile, 256)) : std::nullopt;
    if (!owner || !ownerIsGone(*owner, bootId, pidNamespace)) {
      ::close(fd);
      continue;
    }
    removeContents(fd);
    ::unlinkat(baseFd, entry->d_name, AT_REMOVEDIR);
  }
  ::closedir(folder);
}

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

ScratchFolderResult makeScratchFolder(std::string_view prefix, std::string_view parent) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string base =
      !parent.empty() ? std::string(parent) : (tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp");
  std::string pattern = base + (base.ends_with('/') ? "" : "/") + std::string(prefix) + "-XXXXXX";
  ScratchFolderResult result;
  removeStaleScratchFolders(base, prefix);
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
  writeOwner(pattern);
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
