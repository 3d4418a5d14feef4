#include "platform/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/path.h"

namespace dravel::platform {
namespace {

struct Child {
  std::string name;
  bool isDirectory;
};

// Reads the entries of the directory at `path`, with their types; an error when it cannot be
// opened or read. Types come from the directory itself; only where the file system does not
// tell them is the entry's status read.
std::optional<Error> readChildren(const std::string& path, std::vector<Child>& children) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error{errorText(errno)};
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    return Error{errorText(error)};
  }
  std::optional<Error> failure;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) failure = Error{errorText(errno)};
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool isDirectory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat status {};
      isDirectory = ::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISDIR(status.st_mode);
    }
    children.push_back({std::string(name), isDirectory});
  }
  ::closedir(dir);
  if (failure) children.clear();
  return failure;
}

// The cleaned join of a clean directory path and a name without "/".
std::string childPath(const std::string& cleanDir, std::string_view name) {
  if (cleanDir == ".") return std::string(name);
  std::string path;
  path.reserve(cleanDir.size() + 1 + name.size());
  path += cleanDir;
  if (cleanDir != "/") path += '/';
  path += name;
  return path;
}

// Visits the contents of the directory at `cleanDir`, reported as `path` when it cannot be
// read; false when the callback ended the walk.
bool visitContents(const std::string& path, const std::string& cleanDir, const WalkEntry& entry,
                   const WalkCallback& callback) {
  std::vector<Child> children;
  if (const std::optional<Error> failure = readChildren(cleanDir, children)) {
    return !callback(path, &entry, &*failure);
  }
  std::sort(children.begin(), children.end(),
            [](const Child& a, const Child& b) { return a.name < b.name; });
  for (const Child& child : children) {
    const std::string visited = childPath(cleanDir, child.name);
    const WalkEntry childEntry{child.isDirectory};
    if (callback(visited, &childEntry, nullptr)) return false;
    if (child.isDirectory && !visitContents(visited, visited, childEntry, callback)) return false;
  }
  return true;
}

}  // namespace

void walkTree(std::string_view root, const WalkCallback& callback) {
  const std::string rootPath(root);
  struct stat status {};
  if (::lstat(rootPath.c_str(), &status) != 0) {
    const Error failure{errorText(errno)};
    callback(root, nullptr, &failure);
    return;
  }
  const WalkEntry entry{S_ISDIR(status.st_mode)};
  if (callback(root, &entry, nullptr)) return;
  // The names are read from the folder they are listed under: cleaning drops "x/.." as text,
  // where the kernel would follow a symbolic link x first and read another folder.
  if (entry.isDirectory) visitContents(rootPath, cleanPath(rootPath), entry, callback);
}

}  // namespace dravel::platform
