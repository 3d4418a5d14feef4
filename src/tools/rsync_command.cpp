#include "tools/rsync_command.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "platform/path.h"
#include "settings/variables.h"

namespace dravel::tools {

std::string rsyncOperand(std::string_view path) {
  const size_t colon = path.find(':');
  const bool looksRemote = colon != std::string_view::npos && path.find('/') > colon;
  if (path.starts_with('-') || (looksRemote && !path.starts_with('/'))) {
    return "./" + std::string(path);
  }
  return std::string(path);
}

// rsync 3.5 refuses to create folders with --mkpath on a path holding "..". getcwd gives the
// physical folder, so cleaning the joined text lands where the kernel would.
std::string rsyncDestination(const Destination& destination) {
  if (destination.remote) {
    if (!destination.host.empty() && destination.path.starts_with('-')) {
      return destination.host + "./" + destination.path;
    }
    return destination.host + destination.path;
  }
  const std::string& path = destination.path;
  if (path == ".." || path.starts_with("../")) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) {
      return platform::cleanPath(std::string(cwd) + "/" + path);
    }
  }
  return rsyncOperand(path);
}

std::string relativeOperand(std::string_view path, std::string_view below) {
  if (below.empty() || !path.ends_with(below)) return std::string(path);
  std::string root(path.substr(0, path.size() - below.size()));
  if (!root.empty() && !root.ends_with('/')) return std::string(path);
  // rsync takes the first "/./" as the mark; "." elements typed in the source go first (they
  // name nothing, so the path still reaches the same file).
  for (size_t dot = root.find("/./"); dot != std::string::npos; dot = root.find("/./")) {
    root.erase(dot, 2);
  }
  return root + "./" + std::string(below);
}

bool remoteShellCouldChange(std::string_view path) {
  // What no shell, and no quoting rsync adds for one, changes: letters, digits and a few
  // marks. A leading "~" never reaches here (remoteTargetFolder drops it).
  return std::any_of(path.begin(), path.end(), [](char c) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return !plain && std::string_view("/._-+,:@%").find(c) == std::string_view::npos;
  });
}

std::vector<std::string> rsyncArguments(std::span<const std::string> options,
                                        std::span<const std::string> sources,
                                        const Destination& destination,
                                        std::span<const std::string> trailing) {
  std::vector<std::string> arguments = {"-p", settings::Password, "rsync"};
  arguments.insert(arguments.end(), options.begin(), options.end());
  // Without it rsync 3.2.3 hands the remote path to the remote login shell as text, and later
  // rsyncs escape it for that shell in a way that loses a line feed. Only a destination that
  // needs it gets it: a server that may only run rsync (rrsync) refuses the option, and the
  // names of the tree never reach the remote command line.
  if (destination.remote && remoteShellCouldChange(destination.path)) {
    arguments.emplace_back("-s");
  }
  for (const std::string& source : sources) arguments.push_back(rsyncOperand(source));
  arguments.push_back(rsyncDestination(destination));
  arguments.insert(arguments.end(), trailing.begin(), trailing.end());
  return arguments;
}

std::vector<std::string> rsyncArguments(std::span<const std::string> options,
                                        std::span<const std::string> sources,
                                        std::string_view destination,
                                        std::span<const std::string> trailing) {
  return rsyncArguments(options, sources, destinationOf(destination), trailing);
}

std::vector<std::string> fileTransferArguments(std::string_view file) {
  static const std::vector<std::string> kTrailing = {"--progress"};
  const FilePlace place = filePlace(file);
  if (!place.destination.remote) {
    static const std::vector<std::string> kOptions = {"-avz", "--mkpath"};
    const std::vector<std::string> sources = {std::string(file)};
    return rsyncArguments(kOptions, sources, place.destination, kTrailing);
  }
  // With the file's folders in the destination, the remote rsync would expand "*", "?" and
  // "[" in them against what the target holds (a folder "[ab]" next to a folder "b" would
  // send the file into "b"). --no-implied-dirs leaves the folders to the runs of the folders
  // alone, as in a local copy.
  static const std::vector<std::string> kOptions = {"-avz", "--mkpath", "-R", "--no-implied-dirs"};
  const std::vector<std::string> sources = {relativeOperand(file, place.below)};
  return rsyncArguments(kOptions, sources, place.destination, kTrailing);
}

}  // namespace dravel::tools
