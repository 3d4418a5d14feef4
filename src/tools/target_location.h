#pragma once

// Where each listed source file goes under Target: pure text over Source and Target. The
// place of a file is computed here once, as a value that the command lines only format.

#include <string>
#include <string_view>

namespace dravel::tools {

// A destination as rsync is given it: a local path, or a path on the remote host.
struct Destination {
  bool remote = false;  // Target is remote: `host` and `path` are apart
  std::string host;     // a remote one's host part with its ":" ("nas:"); empty when local
  std::string path;     // the local path, or the path on the host (empty: the login folder)
};

// Where one listed source file goes under Target. To a local Target, `destination` is the
// file's own path (getTargetLocation); to a remote one it is Target's folder
// (remoteTargetFolder), below which rsync recreates `below` itself.
struct FilePlace {
  Destination destination;
  std::string below;  // the path below Target's folder (targetRemainder): relative, cleaned
};

// The place of one listed source path under Target. Pure text; reads Source and Target only.
FilePlace filePlace(std::string_view source);

// `text`, a local path or host:path, taken apart by the kind of Target (TargetIsRemote): a
// local one is all path, a remote one's host part ends at settings::hostColon.
Destination destinationOf(std::string_view text);

// The destination of one listed source path under Target: a local path, or host:path for a
// remote Target. Pure text; reads Source and Target only.
std::string getTargetLocation(std::string_view source);

// The path below Target's folder that getTargetLocation puts `source` at: relative, cleaned.
std::string targetRemainder(std::string_view source);

// A remote Target's folder as rsync must name it: the host part with its ":", then the path,
// cleaned, with a leading "~" or "~/" dropped (rsync gets the path without a shell, and that
// folder is the session's starting folder, which an empty path names), ending with "/" unless
// empty, so that rsync reads it as a folder even for a single file. getTargetLocation of a
// source is this folder joined with its targetRemainder. A local Target as it stands.
std::string remoteTargetFolder();

}  // namespace dravel::tools
