#include <string>

#include "platform/path.h"
#include "settings/variables.h"
#include "tools/rsync.h"

namespace dravel::tools {
namespace {

// The part of `source` to put under Target: what follows the source's parent directory.
std::string_view remainderOf(std::string_view source) {
  const std::string parent = platform::parentDir(settings::Source);
  if (parent == ".") return source;
  if (source.starts_with(parent) &&
      (parent == "/" || (source.size() > parent.size() && source[parent.size()] == '/'))) {
    return source.substr(parent.size());
  }
  return source;
}

// `remainder` placed under `target`. A remote target keeps its host and ":" out of the
// cleaning, so that no ".." climbs over the host; an empty remote path is the login folder.
std::string placeUnder(std::string_view target, std::string_view remainder) {
  const size_t colon = target.find(':');
  if (colon == std::string_view::npos) return platform::joinPath({target, remainder});
  const std::string_view host = target.substr(0, colon + 1);
  const std::string_view path = target.substr(colon + 1);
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

}  // namespace

std::string getTargetLocation(std::string_view source) {
  if (source == settings::Source) {
    return placeUnder(settings::Target, platform::baseName(source));
  }
  return placeUnder(settings::Target, remainderOf(source));
}

}  // namespace dravel::tools
