// The terminal layer: the colour rule, display widths and cuts, and size and terminal checks.

#include "platform/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <string>

namespace dravel::platform {
namespace {

TEST(ColorSwitch, FollowsNoColorTermAndTheTerminal) {
  struct Case {
    const char* noColor;
    const char* term;
    bool terminal;
    bool colour;
  };
  const Case cases[] = {
      {nullptr, "xterm-256color", true, true},
      {"", "xterm", true, true},  // NO_COLOR set but empty leaves colour on
      {"1", "xterm", true, false},
      {"no", nullptr, true, false},
      {nullptr, "dumb", true, false},
      {nullptr, "dumber", true, true},  // only exactly "dumb"
      {nullptr, "xterm", false, false},
      {nullptr, nullptr, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(colorSwitch(c.noColor, c.term, c.terminal), c.colour)
        << (c.noColor ? c.noColor : "(unset)") << " " << (c.term ? c.term : "(unset)") << " "
        << c.terminal;
  }
}

TEST(Terminal, CursorSwitchFollowsTerm) {
  struct Case {
    const char* term;  // nullptr: unset
    bool cursor;
  };
  const Case cases[] = {
      {nullptr, false}, {"", false},          {"dumb", false},  {"xterm", true},
      {"DUMB", true},   {"dumb-emacs", true}, {"screen", true}, {"xterm-256color", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cursorSwitch(c.term), c.cursor) << (c.term ? c.term : "(unset)");
  }
}

TEST(DisplayWidth, CountsColumns) {
  struct Case {
    std::string text;
    int width;
  };
  const Case cases[] = {
      {"", 0},
      {"photo.jpg", 9},
      {"\u65e5\u672c", 4},                  // wide characters count two
      {"e\u0301", 1},                       // a combining mark counts none
      {"\uEB6F\U000F0764\uEB70\uF00C", 4},  // private use: one each
      {"\u2026\u00a1", 2},                  // East Asian ambiguous: one
      {"\U0001F600", 2},                    // emoji presentation: wide
      {"a\tb", 2},                          // control characters count none
      {std::string("\xff", 1) + "a", 2},    // a byte that is not UTF-8 counts one
      {"\xc0\xaf", 2},                      // so does each byte of an overlong form,
      {"\xed\xa0\x80", 3},                  // of a surrogate,
      {"\xf4\x90\x80\x80", 4},              // of a code point beyond U+10FFFF,
      {"\xe6\x97", 2},                      // of a character cut short
      {"\346a", 2},                         // and the byte before a non-continuation
  };
  for (const Case& c : cases) EXPECT_EQ(displayWidth(c.text), c.width) << c.text;
}

TEST(CutToWidth, KeepsTheLongestBeginningThatFits) {
  EXPECT_EQ(cutToWidth("photo.jpg", 3), "pho");
  EXPECT_EQ(cutToWidth("photo.jpg", 20), "photo.jpg");
  EXPECT_EQ(cutToWidth("\u65e5\u672c\u8a9e", 3), "\u65e5");  // never half a wide character
  EXPECT_EQ(cutToWidth("e\u0301x", 1), "e\u0301");           // a combining mark stays
  EXPECT_EQ(cutToWidth("abc", 0), "");
}

TEST(Terminal, SizeOfAPseudoTerminal) {
  int master = -1;
  int slave = -1;
  winsize size{};
  size.ws_col = 101;
  size.ws_row = 7;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
  EXPECT_TRUE(isTerminal(slave));
  const std::optional<TerminalSize> read = terminalSize(slave);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->columns, 101);
  EXPECT_EQ(read->rows, 7);
  ::close(master);
  ::close(slave);
}

TEST(Terminal, PipeIsNoTerminalAndHasNoSize) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  EXPECT_FALSE(isTerminal(ends[1]));
  EXPECT_FALSE(terminalSize(ends[1]));
  ::close(ends[0]);
  ::close(ends[1]);
}

}  // namespace
}  // namespace dravel::platform
