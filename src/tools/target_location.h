#pragma once

// Where each listed source file goes under Target: pure text over Source and Target.

#include <string>
#include <string_view>

namespace dravel::tools {

// The destination of one listed source path under Target: a local path, or host:path for a
// remote Target. Pure text; reads Source and Target only.
std::string getTargetLocation(std::string_view source);

// The path below Target's folder that getTargetLocation puts `source` at: relative, cleaned.
std::string targetRemainder(std::string_view source);

// A remote Target's folder as rsync must name it: the host part with its ":", then the path,
// cleaned, with a leading "~" or "~/" dropped (rsync gets the path without a shell, and that
// folder is the session's starting folder, which an empty path names), ending with "/" unless
// empty, so that rsync reads it as a folder even for a single file. getTargetLocation of a
// source is this folder joined with its targetRemainder.
std::string remoteTargetFolder();

}  // namespace dravel::tools
