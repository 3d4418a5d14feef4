// The test terminal itself: what it keeps on the screen and in the scrollback, by table.

#include "support/scrollback_terminal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dravel::testing {
namespace {

// Bytes to write, or a new width to re-flow to.
struct Step {
  std::string bytes;
  // Zero makes the step write its bytes; a positive width makes it a resize and the bytes go
  // unused, so {"", 3} only narrows the terminal to 3 columns.
  int resizeTo = 0;
};

struct EmulatorCase {
  std::string title;
  int columns = 10;
  int rows = 4;
  std::vector<Step> steps;
  std::vector<std::string> history;
  std::vector<std::string> screen;
  // Zero-based from the top of the screen and compared once, after the last step; the cursor's
  // column is not part of a case.
  int cursorRow = 0;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// EmulatorCase; a failure then names the case by its title.
void PrintTo(const EmulatorCase& c, std::ostream* out) { *out << c.title; }

std::vector<EmulatorCase> emulatorCases() {
  // In the first narrowing case the six a's, the six b's and cc sit on rows 0 to 2, with the
  // cursor on row 3. At width 3 they take five rows, which puts the cursor's empty line at index
  // 5; to keep it on row 3, two rows move into the history.
  return {
      {"line feeds scroll the top row into the scrollback",
       10,
       2,
       {{"a\nb\nc\n"}},
       {"a", "b"},
       {"c", ""},
       1},
      {"autowrap at the width", 4, 3, {{"abcdef"}}, {}, {"abcd", "ef", ""}, 1},
      {"a line of exactly the width waits for its line feed",
       4,
       3,
       {{"abcd\nx"}},
       {},
       {"abcd", "x", ""},
       1},
      {"cursor up, then erase to the end of the screen",
       10,
       4,
       {{"one\ntwo\nthree\n\x1b[2A\x1b[Jfour\n"}},
       {},
       {"one", "four", "", ""},
       2},
      {"cursor up stops at the top row",
       10,
       3,
       {{"one\ntwo\n\x1b[9Ax"}},
       {},
       {"xne", "two", ""},
       0},
      {"carriage return, then erase to the end of the row",
       10,
       2,
       {{"abcdef\rxy\x1b[K"}},
       {},
       {"xy", ""},
       0},
      {"colour sequences take no column", 3, 2, {{"\x1b[31mabc\x1b[0m\n"}}, {}, {"abc", ""}, 1},
      {"wide characters take two columns and wrap whole",
       5,
       2,
       {{"ab\u65e5\u672c"}},
       {},
       {"ab\u65e5", "\u672c"},
       1},
      {"sequences split across writes",
       6,
       2,
       {{"\xe6\x97"}, {"\xa5\x1b["}, {"31mx\x1b[0m\n"}},
       {},
       {"\u65e5x", ""},
       1},
      {"narrower: each line re-flows and the cursor keeps its row",
       6,
       5,
       {{"aaaaaa\nbbbbbb\ncc\n"}, {"", 3}},
       {"aaa", "aaa"},
       {"bbb", "bbb", "cc", "", ""},
       3},
      {"narrower: a line of exactly the old width is not joined to the next",
       6,
       5,
       {{"aaaaaa\nbb\n"}, {"", 4}},
       {"aaaa"},
       {"aa", "bb", "", "", ""},
       2},
      {"wider: rows joined by autowrap become one again",
       6,
       4,
       {{"aaaaaaaa\nb\n"}, {"", 8}},
       {},
       {"aaaaaaaa", "b", "", ""},
       2},
      {"narrower with trailing spaces: written spaces are cells too",
       8,
       4,
       {{"ab      \n"}, {"", 4}},
       {"ab"},
       {"", "", "", ""},
       1},
  };
}

class Emulator : public ::testing::TestWithParam<EmulatorCase> {};

TEST_P(Emulator, KeepsScreenAndScrollback) {
  const EmulatorCase& c = GetParam();
  ScrollbackTerminal terminal(c.columns, c.rows);
  for (const Step& step : c.steps) {
    if (step.resizeTo > 0) {
      terminal.resize(step.resizeTo, c.rows);
    } else {
      terminal.write(step.bytes);
    }
  }
  EXPECT_EQ(terminal.history(), c.history);
  EXPECT_EQ(terminal.screen(), c.screen);
  EXPECT_EQ(terminal.cursorRow(), c.cursorRow);
}

INSTANTIATE_TEST_SUITE_P(Cases, Emulator, ::testing::ValuesIn(emulatorCases()),
                         [](const ::testing::TestParamInfo<EmulatorCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores here and
                           // needs unique names, so two titles that differ only in punctuation
                           // would clash.
                           std::string name;
                           for (char ch : info.param.title) {
                             // isalnum is undefined for negative values, which a plain char can
                             // hold for bytes above 127.
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

TEST(Emulator, EverythingIsTheScrollbackThenTheScreenDownToItsLastText) {
  ScrollbackTerminal terminal(10, 3);
  // Four line feeds on three rows scroll a and b away and leave c, d and an empty cursor row,
  // which everything() drops.
  terminal.write("a\nb\nc\nd\n");
  EXPECT_EQ(terminal.everything(), (std::vector<std::string>{"a", "b", "c", "d"}));
}

}  // namespace
}  // namespace dravel::testing
