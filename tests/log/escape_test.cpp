#include "log/escape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dravel::log {
namespace {

TEST(EscapeForDisplay, WritesControlsBadBytesAndBackslashesInOctal) {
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
      // The backslash itself in octal, so that no shown name reads as two: "x\\012y" and "x",
      // a line feed and "y" are shown apart.
      {"back\\slash", "back\\134slash"},
      {"\\", "\\134"},
      {"x\\012y", "x\\134012y"},
      {"x\ny", "x\\012y"},
      {"\\\n", "\\134\\012"},
      // The edges of valid UTF-8: the smallest and largest of each length are kept, the
      // forms just outside them are written byte by byte.
      {"\xc2\x80 \xc2\x9f", "\\302\\200 \\302\\237"},              // first and last C1
      {"\xe0\xa0\x80 \xef\xbf\xbf", "\xe0\xa0\x80 \xef\xbf\xbf"},  // U+0800, U+FFFF
      {"\xed\x9f\xbf \xee\x80\x80", "\xed\x9f\xbf \xee\x80\x80"},  // around surrogates
      {"\xf0\x90\x80\x80 \xf4\x8f\xbf\xbf",
       "\xf0\x90\x80\x80 \xf4\x8f\xbf\xbf"},         // U+10000, U+10FFFF
      {"\xc1\xbf", "\\301\\277"},                    // overlong, 2 bytes
      {"\xe0\x9f\xbf", "\\340\\237\\277"},           // overlong, 3 bytes
      {"\xf0\x8f\xbf\xbf", "\\360\\217\\277\\277"},  // overlong, 4 bytes
      {"\xf5\x80\x80\x80", "\\365\\200\\200\\200"},  // no such lead byte
      {"\x80 stray", "\\200 stray"},                 // continuation alone
      {"\xf0\x9f\x8e", "\\360\\237\\216"},           // 4 bytes cut short
      {"\346AB", "\\346AB"},                         // a broken sequence: one byte only
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(escapeForDisplay(text), expected) << text;
    EXPECT_EQ(isDisplaySafe(text), text == expected) << text;
  }
}

}  // namespace
}  // namespace dravel::log
