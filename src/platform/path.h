#pragma once

// Purely textual path helpers with "/" as the only separator; no file-system access.

#include <initializer_list>
#include <string>
#include <string_view>

namespace dravel::platform {

// The shortest equivalent path: repeated "/" become one, "." elements go, ".." cancels the
// element before it (unless that is ".." too), ".." right after a leading "/" goes, a
// trailing "/" goes (but "/" stays "/"); an empty result is ".".
std::string cleanPath(std::string_view path);

// The non-empty elements joined with "/" and cleaned; empty when every element is empty.
std::string joinPath(std::initializer_list<std::string_view> elements);

// The last element, trailing "/" ignored: "/" for a path of only "/", "." for "".
std::string baseName(std::string_view path);

// The text up to and including the last "/", cleaned; "." when there is no "/".
std::string parentDir(std::string_view path);

}  // namespace dravel::platform
