#include "log/escape.h"

#include <cstddef>
#include <cstdint>
#include <optional>

// The program's one UTF-8 reader. It includes nothing of the project, so log still sits at
// the bottom of the folders: it knows the clock, stdout and this reader only.
#include "platform/utf8.h"

namespace dravel::log {
namespace {

void appendOctal(std::string& out, uint8_t byte) {
  out += '\\';
  out += static_cast<char>('0' + ((byte >> 6) & 7));
  out += static_cast<char>('0' + ((byte >> 3) & 7));
  out += static_cast<char>('0' + (byte & 7));
}

// Printable ASCII but the backslash. The backslash is written in octal too: shown as it is,
// "x\\012y" (a backslash, then 0, 1, 2) would read the same as "x", a line feed and "y", and a
// shown name could not be read back to one name.
bool isShownAsItIs(uint8_t byte) { return byte >= 0x20 && byte < 0x7F && byte != '\\'; }

// Calls `plain(pos, length)` for each run of bytes shown as they are and `escaped(byte)` for
// each byte shown in octal.
template <typename Plain, typename Escaped>
void walk(std::string_view text, Plain&& plain, Escaped&& escaped) {
  size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<uint8_t>(text[pos]);
    if (isShownAsItIs(byte)) {
      size_t end = pos + 1;
      while (end < text.size() && isShownAsItIs(static_cast<uint8_t>(text[end]))) ++end;
      plain(pos, end - pos);
      pos = end;
      continue;
    }
    // Below 0x80 only the C0 controls, the backslash and DEL are left here.
    const std::optional<platform::Utf8Character> character =
        byte < 0x80 ? std::nullopt : platform::utf8CharacterAt(text, pos);
    if (!character) {
      escaped(byte);
      ++pos;
    } else if (character->codepoint <= 0x9F) {
      // A C1 control (U+0080-U+009F): both of its bytes in octal.
      for (size_t i = 0; i < character->bytes; ++i) escaped(static_cast<uint8_t>(text[pos + i]));
      pos += character->bytes;
    } else {
      plain(pos, character->bytes);
      pos += character->bytes;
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
