#pragma once

// The command lines dravel runs for rsync: the operands as rsync must read them, and the
// sshpass argument vector around one rsync run, for a local or a remote Target.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/target_location.h"

namespace dravel::tools {

// A local path as rsync must see it: one beginning with "-" would be read as an option, and
// a relative one with ":" before any "/" as a remote host; both get "./" in front.
std::string rsyncOperand(std::string_view path);

// The destination as rsync must see it (a file's place, or a folder). A local one that climbs
// out of the working folder is made absolute, other local ones go through rsyncOperand; a
// remote path beginning with "-" gets "./" in front, since the remote rsync would read it as
// an option.
std::string rsyncDestination(const Destination& destination);

// A local path for rsync's --relative (-R): `path`, which ends with `below`, with "./" put
// where `below` begins, so that rsync recreates `below` under the destination folder. `path`
// itself when it does not end with `below` at an element's start.
std::string relativeOperand(std::string_view path, std::string_view below);

// True when a remote login shell (which rsync before 3.2.4 hands the remote path to as text)
// or the quoting later rsyncs add for that shell (which drops a line feed) could change a byte
// of the remote `path`: anything but ASCII letters, digits and "/._-+,:@%". Pure.
bool remoteShellCouldChange(std::string_view path);

// The arguments of sshpass (the program itself not included) that run rsync with `options`,
// then each of `sources` (local paths, through rsyncOperand), then `destination` (through
// rsyncDestination), then `trailing`. For a remote destination whose path
// remoteShellCouldChange, "-s" follows `options`: rsync then sends the destination and every
// other name inside its own protocol, so that no shell on either host reads a byte of them. The
// remote rsync still expands "*",
// "?" and "[" in the destination as wildcards: names from the tree belong in the sources,
// with relativeOperand and "-R", below a destination that is remoteTargetFolder(). Reads
// Password.
std::vector<std::string> rsyncArguments(std::span<const std::string> options,
                                        std::span<const std::string> sources,
                                        const Destination& destination,
                                        std::span<const std::string> trailing);

// rsyncArguments to `destination`, a local path or host:path (destinationOf). Reads Password
// and Target.
std::vector<std::string> rsyncArguments(std::span<const std::string> options,
                                        std::span<const std::string> sources,
                                        std::string_view destination,
                                        std::span<const std::string> trailing);

// The arguments of sshpass that copy the listed source `file` to its place under Target
// (filePlace), which they only format. Locally "rsync -avz --mkpath FILE DESTINATION --progress";
// to a remote Target, rsync recreates the file's path below the target folder itself, so that the
// names of the tree travel as rsync's file list and never as text for a remote shell or wildcards:
// "rsync -avz --mkpath -R --no-implied-dirs -s ROOT/./PATH host:FOLDER --progress".
std::vector<std::string> fileTransferArguments(std::string_view file);

}  // namespace dravel::tools
