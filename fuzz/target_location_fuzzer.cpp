// getTargetLocation: any Source, any Target, any name below the source as the walk lists it.
// A destination is cleaned text and always lies inside the target directory, whatever ".."
// or "/" the source and target carry.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "platform/path.h"
#include "settings/variables.h"
#include "tools/target_location.h"

namespace {

using dravel::platform::baseName;
using dravel::platform::cleanPath;

// The path of a name below a directory as the walk lists it: the cleaned directory, "/", the
// name ("." stands for no directory).
std::string listedBelow(const std::string& cleanDir, std::string_view relative) {
  if (cleanDir == ".") return std::string(relative);
  if (cleanDir == "/") return "/" + std::string(relative);
  return cleanDir + "/" + std::string(relative);
}

// True when `relative` is a name the walk can produce: elements that are neither empty nor
// "." nor "..".
bool isWalkName(std::string_view relative) {
  if (relative.empty()) return false;
  size_t pos = 0;
  while (pos <= relative.size()) {
    size_t end = relative.find('/', pos);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view element = relative.substr(pos, end - pos);
    if (element.empty() || element == "." || element == "..") return false;
    pos = end + 1;
  }
  return true;
}

// True when the cleaned `path` names `directory` itself or something below it.
bool liesUnder(std::string_view path, const std::string& directory) {
  if (directory == ".") return !path.starts_with('/') && path != ".." && !path.starts_with("../");
  if (path == directory) return true;
  if (directory == "/") return path.starts_with('/');
  return path.starts_with(directory) && path.size() > directory.size() &&
         path[directory.size()] == '/';
}

// A remote target path as it names a folder: a leading "~" or "~/" (any number of "/") is the
// session's starting folder, as an empty path is.
std::string_view startingFolderMarkDropped(std::string_view path) {
  if (!path.starts_with('~') || (path.size() > 1 && path[1] != '/')) return path;
  const size_t firstKept = path.find_first_not_of('/', 1);
  return firstKept == std::string_view::npos ? std::string_view() : path.substr(firstKept);
}

// Checks one destination against the target (same host, cleaned path, inside the target) and
// returns its path part.
std::string_view checkDestination(std::string_view destination, std::string_view subject) {
  const std::string& target = dravel::settings::Target;
  const size_t colon = dravel::settings::hostColon(target);
  std::string_view path = destination;
  std::string directory;
  if (colon == std::string::npos) {
    directory = cleanPath(target);
  } else {
    DRAVEL_FUZZ_CHECK(destination.substr(0, colon + 1) == target.substr(0, colon + 1), subject);
    path = destination.substr(colon + 1);
    const std::string_view remotePath =
        startingFolderMarkDropped(std::string_view(target).substr(colon + 1));
    directory = cleanPath(remotePath.empty() ? std::string_view(".") : remotePath);
  }
  DRAVEL_FUZZ_CHECK(!path.empty(), subject);
  DRAVEL_FUZZ_CHECK(cleanPath(path) == path, subject);
  DRAVEL_FUZZ_CHECK(liesUnder(path, directory), subject);
  DRAVEL_FUZZ_CHECK(path != directory, subject);
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string_view> parts =
      dravel::fuzz::splitAtNul(dravel::fuzz::asText(data, size));
  if (parts.size() < 2 || parts[0].empty() || parts[1].empty()) return 0;
  dravel::settings::Source = std::string(parts[0]);
  dravel::settings::Target = std::string(parts[1]);
  const std::string& source = dravel::settings::Source;

  // The source itself, as a single file: its name placed in the target.
  const std::string base = baseName(source);
  if (base != "." && base != ".." && base != "/" && !source.ends_with('/')) {
    checkDestination(dravel::tools::getTargetLocation(source), source);
  }
  // Names below the source directory, as the walk lists them.
  for (size_t i = 2; i < parts.size(); ++i) {
    if (!isWalkName(parts[i])) continue;
    const std::string listed = listedBelow(cleanPath(source), parts[i]);
    const std::string destination = dravel::tools::getTargetLocation(listed);
    const std::string_view path = checkDestination(destination, listed);
    // The name keeps its whole relative path below the target.
    DRAVEL_FUZZ_CHECK(path.ends_with("/" + std::string(parts[i])) || path == parts[i], listed);
  }
  return 0;
}
