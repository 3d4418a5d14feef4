// Display escaping: any bytes. The escaped text holds no control character and is valid
// UTF-8, safe text is left as it is, and every escaped text reads back to the text it came
// from: no two texts are shown alike.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "log/escape.h"

namespace {

// Strict UTF-8 reading: no overlong forms, no surrogates, nothing beyond U+10FFFF. Returns
// false on any fault, or when a control character (C0, DEL or C1) appears.
bool isValidUtf8WithoutControls(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    uint32_t codepoint = 0;
    size_t length = 0;
    if (lead < 0x80) {
      codepoint = lead;
      length = 1;
    } else if ((lead & 0xE0) == 0xC0) {
      codepoint = lead & 0x1F;
      length = 2;
    } else if ((lead & 0xF0) == 0xE0) {
      codepoint = lead & 0x0F;
      length = 3;
    } else if ((lead & 0xF8) == 0xF0) {
      codepoint = lead & 0x07;
      length = 4;
    } else {
      return false;
    }
    if (pos + length > text.size()) return false;
    for (size_t i = 1; i < length; ++i) {
      const auto next = static_cast<unsigned char>(text[pos + i]);
      if ((next & 0xC0) != 0x80) return false;
      codepoint = (codepoint << 6) | (next & 0x3F);
    }
    static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (codepoint < kSmallest[length]) return false;
    if (codepoint > 0x10FFFF || (codepoint >= 0xD800 && codepoint <= 0xDFFF)) return false;
    if (codepoint < 0x20 || (codepoint >= 0x7F && codepoint <= 0x9F)) return false;
    pos += length;
  }
  return true;
}

// The text a shown text stands for: each backslash and the three octal digits after it are
// the byte they name, everything else is itself. Nothing when a backslash is not followed by
// three octal digits, which no escaped text may hold.
std::optional<std::string> readBack(std::string_view shown) {
  std::string text;
  for (size_t pos = 0; pos < shown.size(); ++pos) {
    if (shown[pos] != '\\') {
      text += shown[pos];
      continue;
    }
    if (pos + 3 >= shown.size()) return std::nullopt;
    unsigned value = 0;
    for (size_t digit = 1; digit <= 3; ++digit) {
      const char c = shown[pos + digit];
      if (c < '0' || c > '7') return std::nullopt;
      value = value * 8 + static_cast<unsigned>(c - '0');
    }
    if (value > 0xFF) return std::nullopt;
    text += static_cast<char>(value);
    pos += 3;
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = dravel::fuzz::asText(data, size);
  const std::string escaped = dravel::log::escapeForDisplay(text);
  DRAVEL_FUZZ_CHECK(isValidUtf8WithoutControls(escaped), text);
  DRAVEL_FUZZ_CHECK(readBack(escaped) == text, text);
  const bool safe = isValidUtf8WithoutControls(text) && text.find('\\') == std::string_view::npos;
  DRAVEL_FUZZ_CHECK(dravel::log::isDisplaySafe(text) == safe, text);
  if (safe) DRAVEL_FUZZ_CHECK(escaped == text, text);
  // Anything escaped holds a backslash: shown again, it would change.
  DRAVEL_FUZZ_CHECK(dravel::log::isDisplaySafe(escaped) == safe, text);
  // Every byte is either kept or written as four characters: the length says how many.
  DRAVEL_FUZZ_CHECK(escaped.size() >= text.size(), text);
  DRAVEL_FUZZ_CHECK((escaped.size() - text.size()) % 3 == 0, text);
  return 0;
}
