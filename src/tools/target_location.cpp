#include "tools/target_location.h"

#include <string>

#include "platform/path.h"
#include "settings/variables.h"

namespace dravel::tools {
namespace {

// The part of a listed `source` to put under Target: the source directory's own name, then
// the path below it. The walk lists paths below the cleaned Source, so that prefix is taken
// off; a Source with a trailing "/", or one whose last element is "." or ".." (which name no
// folder of their own), gives its contents only, so nothing can climb out of Target.
std::string remainderOf(std::string_view source) {
  const std::string root = platform::cleanPath(settings::Source);
  std::string_view below = source;
  if (root == "/") {
    if (!source.starts_with('/')) return std::string(source);
    below = source.substr(1);
  } else if (root != ".") {
    if (!source.starts_with(root) || source.size() <= root.size() || source[root.size()] != '/') {
      return std::string(source);
    }
    below = source.substr(root.size() + 1);
  }
  // The last element as typed: "music/." names the contents of music, as "music/" does.
  const std::string typedName = platform::baseName(settings::Source);
  const std::string name = platform::baseName(root);
  if (settings::Source.ends_with('/') || typedName == "." || typedName == ".." || name == "." ||
      name == ".." || name == "/") {
    return std::string(below);
  }
  return name + "/" + std::string(below);
}

// A remote path without its leading "~" or "~/" (any number of "/"): rsync is given the path
// without a shell, so "~" would be a folder of that name; both name the session's starting
// folder, which an empty path names too. "~bob" is refused when the target is read.
std::string_view withoutHomeMark(std::string_view path) {
  if (!path.starts_with('~') || (path.size() > 1 && path[1] != '/')) return path;
  const size_t firstKept = path.find_first_not_of('/', 1);
  return firstKept == std::string_view::npos ? std::string_view() : path.substr(firstKept);
}

// `remainder` placed under `target`. A remote target keeps its host and ":" out of the
// cleaning, so that no ".." climbs over the host; an empty remote path is the login folder.
std::string placeUnder(std::string_view target, std::string_view remainder) {
  const size_t colon = settings::hostColon(target);
  if (colon == std::string_view::npos) return platform::joinPath({target, remainder});
  const std::string_view host = target.substr(0, colon + 1);
  // Read before anything is joined to it: a folder of the tree named "~" is a name like any
  // other.
  const std::string_view path = withoutHomeMark(target.substr(colon + 1));
  std::string placed(host);
  if (path.empty()) {
    const std::string cleaned = platform::cleanPath(remainder);
    const size_t firstKept = cleaned.find_first_not_of('/');
    placed.append(firstKept == std::string::npos ? std::string_view(".")
                                                 : std::string_view(cleaned).substr(firstKept));
  } else {
    placed.append(platform::joinPath({path, remainder}));
  }
  return placed;
}

// The part of a listed `source` that goes below Target, before any cleaning: the source
// itself names only its last element.
std::string placedRemainder(std::string_view source) {
  return source == settings::Source ? platform::baseName(source) : remainderOf(source);
}

// `remainder` as a relative, cleaned path: what rsync recreates below Target's folder.
std::string relativeRemainder(std::string_view remainder) {
  const std::string cleaned = platform::cleanPath(remainder);
  const size_t firstKept = cleaned.find_first_not_of('/');
  return firstKept == std::string::npos ? std::string(".") : cleaned.substr(firstKept);
}

// A remote Target's folder, host and path apart (see remoteTargetFolder).
Destination remoteTargetDestination() {
  const std::string_view target = settings::Target;
  const size_t colon = settings::hostColon(target);
  Destination folder;
  folder.remote = true;
  folder.host = std::string(target.substr(0, colon + 1));
  const std::string_view path = withoutHomeMark(target.substr(colon + 1));
  if (path.empty()) return folder;
  folder.path = platform::cleanPath(path);
  // rsync takes a destination without it as the new name of a single file.
  if (!folder.path.ends_with('/')) folder.path.push_back('/');
  return folder;
}

}  // namespace

FilePlace filePlace(std::string_view source) {
  const std::string remainder = placedRemainder(source);
  FilePlace place;
  place.below = relativeRemainder(remainder);
  if (!settings::TargetIsRemote()) {
    place.destination.path = placeUnder(settings::Target, remainder);
  } else {
    place.destination = remoteTargetDestination();
  }
  return place;
}

Destination destinationOf(std::string_view text) {
  Destination destination;
  destination.remote = settings::TargetIsRemote();
  const size_t colon = destination.remote ? settings::hostColon(text) : std::string_view::npos;
  if (colon == std::string_view::npos) {
    destination.path = std::string(text);
  } else {
    destination.host = std::string(text.substr(0, colon + 1));
    destination.path = std::string(text.substr(colon + 1));
  }
  return destination;
}

std::string getTargetLocation(std::string_view source) {
  return placeUnder(settings::Target, placedRemainder(source));
}

std::string targetRemainder(std::string_view source) {
  return relativeRemainder(placedRemainder(source));
}

std::string remoteTargetFolder() {
  if (!settings::TargetIsRemote()) return settings::Target;
  const Destination folder = remoteTargetDestination();
  return folder.host + folder.path;
}

}  // namespace dravel::tools
