#include "tools/rsync_command.h"

#include <unistd.h>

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
std::string rsyncDestination(const std::string& destination) {
  if (settings::TargetIsRemote()) return destination;
  if (destination == ".." || destination.starts_with("../")) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) {
      return platform::cleanPath(std::string(cwd) + "/" + destination);
    }
  }
  return rsyncOperand(destination);
}

std::vector<std::string> rsyncArguments(std::span<const std::string> options,
                                        std::span<const std::string> sources,
                                        const std::string& destination,
                                        std::span<const std::string> trailing) {
  std::vector<std::string> arguments = {"-p", settings::Password, "rsync"};
  arguments.insert(arguments.end(), options.begin(), options.end());
  for (const std::string& source : sources) arguments.push_back(rsyncOperand(source));
  arguments.push_back(rsyncDestination(destination));
  arguments.insert(arguments.end(), trailing.begin(), trailing.end());
  return arguments;
}

std::vector<std::string> fileTransferArguments(std::string_view file,
                                               const std::string& destination) {
  static const std::vector<std::string> kOptions = {"-avz", "--mkpath"};
  static const std::vector<std::string> kTrailing = {"--progress"};
  const std::vector<std::string> sources = {std::string(file)};
  return rsyncArguments(kOptions, sources, destination, kTrailing);
}

}  // namespace dravel::tools
