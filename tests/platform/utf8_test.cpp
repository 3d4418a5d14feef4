#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace dravel::platform {
namespace {

struct CharacterCase {
  std::string_view text;
  size_t at;
  // nullopt when the bytes at `at` are not valid UTF-8.
  std::optional<int32_t> codepoint;
  size_t bytes;
};

TEST(Utf8CharacterAt, ReadsOneCharacterOrRefusesTheBytes) {
  const CharacterCase cases[] = {
      {"a", 0, 0x61, 1},
      {std::string_view("\0", 1), 0, 0, 1},
      {"x\xc3\xa9y", 1, 0xE9, 2},
      {"\xc2\x80", 0, 0x80, 2},
      {"\xdf\xbf", 0, 0x7FF, 2},
      {"\xe0\xa0\x80", 0, 0x800, 3},
      {"\xed\x9f\xbf", 0, 0xD7FF, 3},
      {"\xee\x80\x80", 0, 0xE000, 3},
      {"\xef\xbf\xbf", 0, 0xFFFF, 3},
      {"\xf0\x90\x80\x80", 0, 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", 0, 0x10FFFF, 4},
      {"\x80", 0, std::nullopt, 0},              // continuation alone
      {"\xc0\x80", 0, std::nullopt, 0},          // overlong, 2 bytes
      {"\xc1\xbf", 0, std::nullopt, 0},          // overlong, 2 bytes
      {"\xe0\x9f\xbf", 0, std::nullopt, 0},      // overlong, 3 bytes
      {"\xf0\x8f\xbf\xbf", 0, std::nullopt, 0},  // overlong, 4 bytes
      {"\xed\xa0\x80", 0, std::nullopt, 0},      // surrogate
      {"\xf4\x90\x80\x80", 0, std::nullopt, 0},  // beyond U+10FFFF
      {"\xf5\x80\x80\x80", 0, std::nullopt, 0},  // no such lead byte
      {"\xff", 0, std::nullopt, 0},
      {"\346a", 0, std::nullopt, 0},     // the second byte is no continuation
      {"\xe6\x97", 0, std::nullopt, 0},  // cut short
      // The end of the text is the end, whatever lies behind it in memory.
      {std::string_view("\xe6\x97\xa5", 2), 0, std::nullopt, 0},
      {std::string_view("a\xf0\x9f\x8e\xb5", 4), 1, std::nullopt, 0},
  };
  for (const CharacterCase& c : cases) {
    const std::optional<Utf8Character> character = utf8CharacterAt(c.text, c.at);
    ASSERT_EQ(character.has_value(), c.codepoint.has_value()) << c.text;
    if (!character) continue;
    EXPECT_EQ(character->codepoint, *c.codepoint) << c.text;
    EXPECT_EQ(character->bytes, c.bytes) << c.text;
  }
}

}  // namespace
}  // namespace dravel::platform
