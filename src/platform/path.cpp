/*
 * Rewrites path strings without looking at the disk, so a symbolic link before ".." is not taken
 * into account. cleanPath does the real work: it builds the result element by element, and
 * joinPath and parentDir pass their text through it. baseName only cuts text and cleans nothing.
 */
#include "platform/path.h"

namespace dravel::platform {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out += '/';
  // ".." may cancel elements only beyond this point: past the root and any leading "..".
  size_t floor = out.size();
  size_t pos = 0;
  while (pos < path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(pos, end - pos);
    pos = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (out.size() > floor) {
        size_t cut = out.size() - 1;
        while (cut > floor && out[cut] != '/') --cut;
        // Drops the last element with its separator: "a/b" becomes "a". The scan stops at the
        // floor, so "/a" falls back to "/" and "../a" to "..".
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        floor = out.size();
      }
      continue;
    }
    if (out.size() > (rooted ? 1U : 0U)) out += '/';
    out += element;
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view element : elements) {
    if (element.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += element;
  }
  // Returned before cleaning, since cleanPath would turn the empty text into ".".
  if (joined.empty()) return joined;
  return cleanPath(joined);
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string parentDir(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/a" yields "/" and not ".".
  return cleanPath(path.substr(0, slash + 1));
}

}  // namespace dravel::platform
