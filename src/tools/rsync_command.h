#pragma once

// The command lines dravel runs for rsync: the operands as rsync must read them, and the
// sshpass argument vector around one rsync run, for a local or a remote Target.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dravel::tools {

// A local path as rsync must see it: one beginning with "-" would be read as an option, and
// a relative one with ":" before any "/" as a remote host; both get "./" in front.
std::string rsyncOperand(std::string_view path);

// The destination as rsync must see it (a getTargetLocation result). A local one that climbs
// out of the working folder is made absolute, other local ones go through rsyncOperand; a
// remote one is given as it is.
std::string rsyncDestination(const std::string& destination);

// The arguments of sshpass (the program itself not included) that run rsync with `options`,
// then each of `sources` (local paths, through rsyncOperand), then `destination` (a local path
// or host:path, through rsyncDestination), then `trailing`. Reads Password and Target.
std::vector<std::string> rsyncArguments(std::span<const std::string> options,
                                        std::span<const std::string> sources,
                                        const std::string& destination,
                                        std::span<const std::string> trailing);

// The arguments of sshpass that copy the listed source `file` to `destination`.
std::vector<std::string> fileTransferArguments(std::string_view file,
                                               const std::string& destination);

}  // namespace dravel::tools
