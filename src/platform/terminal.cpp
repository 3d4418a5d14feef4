/*
 * Answers the display's questions about a descriptor and the environment, and measures UTF-8 text
 * in columns. The two switch functions are plain rules over their arguments; the matching enabled
 * functions feed them the environment once and keep the answer in a local static. Measuring and
 * cutting both step through the text with characterAt, so they agree on widths.
 */
#include "platform/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/utf8.h"

namespace dravel::platform {

namespace {

// One character of `text` from `at`: its length in bytes and its width in columns.
struct Character {
  int bytes;
  int width;
};

Character characterAt(std::string_view text, size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x80) return {1, (byte >= 0x20 && byte != 0x7f) ? 1 : 0};
  const std::optional<Utf8Character> character = utf8CharacterAt(text, at);
  // An invalid byte advances by one, so the loops below still move on and try again at the next
  // byte.
  if (!character) return {1, 1};
  return {static_cast<int>(character->bytes), utf8proc_charwidth(character->codepoint)};
}

}  // namespace

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

std::optional<TerminalSize> terminalSize(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return std::nullopt;
  if (size.ws_col == 0 || size.ws_row == 0) return std::nullopt;
  return TerminalSize{size.ws_col, size.ws_row};
}

bool inForeground(int fd) {
  // tcgetpgrp fails on a terminal that is not the controlling one: no shell moves this job
  // between the foreground and the background there.
  const pid_t foreground = ::tcgetpgrp(fd);
  // A failed call gives -1, which counts as foreground here.
  return foreground <= 0 || foreground == ::getpgrp();
}

bool colorSwitch(const char* noColor, const char* term, bool stdoutIsTerminal) {
  if (noColor != nullptr && noColor[0] != '\0') return false;
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
  return stdoutIsTerminal;
}

bool colorEnabled() {
  static const bool enabled =
      colorSwitch(std::getenv("NO_COLOR"), std::getenv("TERM"), isTerminal(STDOUT_FILENO));
  return enabled;
}

bool cursorSwitch(const char* term) {
  return term != nullptr && term[0] != '\0' && std::strcmp(term, "dumb") != 0;
}

bool cursorEnabled() {
  static const bool enabled = cursorSwitch(std::getenv("TERM"));
  return enabled;
}

int displayWidth(std::string_view text) {
  int width = 0;
  for (size_t at = 0; at < text.size();) {
    const Character character = characterAt(text, at);
    width += character.width;
    at += static_cast<size_t>(character.bytes);
  }
  return width;
}

std::string_view cutToWidth(std::string_view text, int columns) {
  int width = 0;
  size_t at = 0;
  while (at < text.size()) {
    const Character character = characterAt(text, at);
    // Tested before adding, so a wide character is never split: with 2 columns, "a" and then a
    // wide one make 1 + 2 = 3, and only "a" stays. Zero-width marks after the last character that
    // fits are kept.
    if (width + character.width > columns) break;
    width += character.width;
    at += static_cast<size_t>(character.bytes);
  }
  return text.substr(0, at);
}

}  // namespace dravel::platform
