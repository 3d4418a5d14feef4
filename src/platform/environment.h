#pragma once

// The environment that children start with: dravel's own, except that PATH keeps only its
// absolute entries, so that neither sshpass, rsync nor ssh ever runs a program by name from
// the current folder.

#include <string>
#include <string_view>
#include <vector>

namespace dravel::platform {

// `searchPath` (PATH's syntax) without its empty and relative entries, the others in order.
std::string absoluteSearchPath(std::string_view searchPath);

// The entries of `environment` (null-terminated, as `environ`) with every PATH entry's value
// passed through absoluteSearchPath; a PATH left with no entry at all is dropped, since an
// empty PATH would stand for the current folder. Every other entry is kept as it is.
std::vector<std::string> childEnvironmentOf(const char* const* environment);

// childEnvironmentOf the process environment, built on the first call and kept for the run
// (dravel never changes its environment); null-terminated, for a child's execve.
char* const* childEnvironment();

}  // namespace dravel::platform
