#include "log/escape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dravel::log {
namespace {

TEST(EscapeForDisplay, WritesControlsAndBadBytesInOctal) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain name.txt", "plain name.txt"},
      {"", ""},
      {"line\nfeed", "line\\012feed"},
      {"tab\there", "tab\\011here"},
      {std::string("nul\0x", 5), "nul\\000x"},
      {"del\x7f", "del\\177"},
      {"\x1b[31mred", "\\033[31mred"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac",
       "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"},            // UTF-8 kept
      {"\xf0\x9f\x8e\xb5 song", "\xf0\x9f\x8e\xb5 song"},  // 4-byte kept
      {"c1 \xc2\x85 next", "c1 \\302\\205 next"},          // U+0085
      {"nbsp \xc2\xa0", "nbsp \xc2\xa0"},                  // U+00A0 kept
      {"latin1 \xe9t\xe9", "latin1 \\351t\\351"},
      {"cut \xe6\x97", "cut \\346\\227"},
      {"overlong \xc0\xaf", "overlong \\300\\257"},
      {"surrogate \xed\xa0\x80", "surrogate \\355\\240\\200"},
      {"too big \xf4\x90\x80\x80", "too big \\364\\220\\200\\200"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(escapeForDisplay(text), expected) << text;
    EXPECT_EQ(isDisplaySafe(text), text == expected) << text;
  }
}

}  // namespace
}  // namespace dravel::log
