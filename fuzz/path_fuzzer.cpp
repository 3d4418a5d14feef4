// The path helpers: any text. Cleaning is idempotent and leaves no empty, "." or trailing
// elements; join, base name and parent directory agree with cleaning.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "platform/path.h"

namespace {

using dravel::platform::baseName;
using dravel::platform::cleanPath;
using dravel::platform::joinPath;
using dravel::platform::parentDir;

void checkCleaned(std::string_view path) {
  const std::string cleaned = cleanPath(path);
  DRAVEL_FUZZ_CHECK(!cleaned.empty(), path);
  DRAVEL_FUZZ_CHECK(cleanPath(cleaned) == cleaned, path);
  DRAVEL_FUZZ_CHECK(cleaned == "/" || !cleaned.ends_with('/'), path);
  DRAVEL_FUZZ_CHECK(cleaned.find("//") == std::string::npos, path);
  // A leading slash must survive cleaning and none may appear, so an empty path has to clean to
  // something relative.
  DRAVEL_FUZZ_CHECK((cleaned.front() == '/') == (!path.empty() && path.front() == '/'), path);
  // No "." element unless the whole path is "."; ".." only as a run at the start of a
  // relative path.
  const std::string wrapped = "/" + cleaned + "/";
  // The added slashes let one search find a "." element at the start, middle or end: "a/." becomes
  // "/a/./".
  DRAVEL_FUZZ_CHECK(cleaned == "." || wrapped.find("/./") == std::string::npos, path);
  size_t pos = 0;
  // A rooted path counts as past its leading run from the start, so any ".." in it fails.
  // "../../a" passes, as only "a" sets the flag; "a/../b" would fail at its second element.
  bool pastLeadingUps = cleaned.front() == '/';
  // The last element sets pos to size + 1, which ends the loop. "/" is read as two empty elements,
  // which are skipped.
  while (pos <= cleaned.size()) {
    size_t end = cleaned.find('/', pos);
    if (end == std::string::npos) end = cleaned.size();
    const std::string_view element = std::string_view(cleaned).substr(pos, end - pos);
    if (element == "..") {
      DRAVEL_FUZZ_CHECK(!pastLeadingUps, path);
    } else if (!element.empty()) {
      pastLeadingUps = true;
    }
    pos = end + 1;
  }
}

void checkBaseAndParent(std::string_view path) {
  const std::string base = baseName(path);
  DRAVEL_FUZZ_CHECK(!base.empty(), path);
  DRAVEL_FUZZ_CHECK(base == "/" || base.find('/') == std::string::npos, path);
  const std::string parent = parentDir(path);
  DRAVEL_FUZZ_CHECK(cleanPath(parent) == parent, path);
  if (path.find('/') == std::string_view::npos) DRAVEL_FUZZ_CHECK(parent == ".", path);
}

void checkJoin(std::string_view first, std::string_view second) {
  const std::string joined = joinPath({first, second});
  if (first.empty() && second.empty()) {
    // Two empty parts join to an empty string, whereas cleanPath must never return one.
    DRAVEL_FUZZ_CHECK(joined.empty(), first);
    return;
  }
  std::string expected;
  // An empty part is left out before the slash is added: "" and "a" must give "a", not the rooted
  // "/a".
  if (first.empty()) {
    expected = cleanPath(second);
  } else if (second.empty()) {
    expected = cleanPath(first);
  } else {
    expected = cleanPath(std::string(first) + "/" + std::string(second));
  }
  DRAVEL_FUZZ_CHECK(joined == expected, first);
  DRAVEL_FUZZ_CHECK(joinPath({first, "", second}) == joined, first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string_view> parts =
      dravel::fuzz::splitAtNul(dravel::fuzz::asText(data, size));
  for (std::string_view part : parts) {
    checkCleaned(part);
    checkBaseAndParent(part);
  }
  // splitAtNul returns at least one part even for empty input, so parts[0] exists.
  checkJoin(parts[0], parts.size() > 1 ? parts[1] : std::string_view());
  return 0;
}
