#pragma once

// Reading UTF-8 one character at a time: the one decoder behind display escaping, display
// widths and the letter case of options. It includes nothing of the project, so that any
// folder may use it, log included.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace dravel::platform {

// One character of UTF-8 text.
struct Utf8Character {
  // Its Unicode code point.
  int32_t codepoint = 0;
  // The bytes it takes, 1 to 4.
  size_t bytes = 0;
};

// The character that starts at byte `at` of `text` (`at` < text.size()); nullopt when the
// bytes there are not valid UTF-8: a byte that cannot start a character, a stray continuation
// byte, an overlong form, a surrogate, a code point beyond U+10FFFF or a character cut short.
std::optional<Utf8Character> utf8CharacterAt(std::string_view text, size_t at);

}  // namespace dravel::platform
