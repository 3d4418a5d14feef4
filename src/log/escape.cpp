#include "log/escape.h"

#include <cstddef>
#include <cstdint>

namespace dravel::log {
namespace {

// Length of the valid UTF-8 sequence that starts at `pos`, or 0 when the byte there does not
// start one (stray continuation byte, overlong form, surrogate, beyond U+10FFFF, cut short).
size_t validSequenceLength(std::string_view text, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[pos + i]); };
  const uint8_t lead = byte(0);
  size_t length = 0;
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (pos + length > text.size()) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

bool isC1Control(std::string_view text, size_t pos, size_t length) {
  return length == 2 && static_cast<uint8_t>(text[pos]) == 0xC2 &&
         static_cast<uint8_t>(text[pos + 1]) <= 0x9F;
}

void appendOctal(std::string& out, uint8_t byte) {
  out += '\\';
  out += static_cast<char>('0' + ((byte >> 6) & 7));
  out += static_cast<char>('0' + ((byte >> 3) & 7));
  out += static_cast<char>('0' + (byte & 7));
}

// Calls `plain(pos, length)` for each run of bytes shown as they are and `escaped(byte)` for
// each byte shown in octal.
template <typename Plain, typename Escaped>
void walk(std::string_view text, Plain&& plain, Escaped&& escaped) {
  size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<uint8_t>(text[pos]);
    if (byte >= 0x20 && byte < 0x7F) {
      size_t end = pos + 1;
      while (end < text.size() && static_cast<uint8_t>(text[end]) >= 0x20 &&
             static_cast<uint8_t>(text[end]) < 0x7F) {
        ++end;
      }
      plain(pos, end - pos);
      pos = end;
      continue;
    }
    const size_t length = byte < 0x80 ? 0 : validSequenceLength(text, pos);
    if (length == 0) {
      escaped(byte);
      ++pos;
    } else if (isC1Control(text, pos, length)) {
      escaped(byte);
      escaped(static_cast<uint8_t>(text[pos + 1]));
      pos += length;
    } else {
      plain(pos, length);
      pos += length;
    }
  }
}

}  // namespace

bool isDisplaySafe(std::string_view text) {
  bool safe = true;
  walk(
      text, [](size_t, size_t) {}, [&](uint8_t) { safe = false; });
  return safe;
}

std::string escapeForDisplay(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  walk(
      text, [&](size_t pos, size_t length) { out.append(text.substr(pos, length)); },
      [&](uint8_t byte) { appendOctal(out, byte); });
  return out;
}

}  // namespace dravel::log
