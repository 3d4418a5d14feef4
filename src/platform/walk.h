#pragma once

// A recursive directory walk: depth-first, pre-order, names in byte order, symbolic links
// never followed.

#include <functional>
#include <optional>
#include <string_view>

#include "platform/error.h"

namespace dravel::platform {

struct WalkEntry {
  // The entry's own type, read without following a symbolic link.
  bool isDirectory = false;
};

// Called once per visited entry with `err` null; called a second time, with the error, for
// a directory that cannot be opened or read (none of its entries is visited then), and once
// with a null entry when the root's status cannot be read. Returning an error ends the walk.
using WalkCallback = std::function<std::optional<Error>(std::string_view path,
                                                        const WalkEntry* entry, const Error* err)>;

// Walks the tree rooted at `root`. The root is reported with `root` unchanged; every path
// below it is the cleaned join of its directory's path and its name, and every folder is read
// at the path its entries are listed under: the root's contents are those of the cleaned root.
void walkTree(std::string_view root, const WalkCallback& callback);

}  // namespace dravel::platform
