// The rows a frame takes after the terminal's width changed, and the redraw that erases them:
// replayed into a re-flowing terminal, nothing of the old frame may stay.

#include "progress/line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "progress/board.h"
#include "support/sample_bars.h"
#include "support/scrollback_terminal.h"

namespace dravel::progress {
namespace {

std::string repeat(const std::string& text, int count) {
  std::string repeated;
  for (int i = 0; i < count; ++i) repeated += text;
  return repeated;
}

Frame frameOf(const std::vector<std::string>& lines) {
  Frame frame;
  for (const std::string& line : lines) frame.text += line + "\n";
  frame.lines = static_cast<int>(lines.size());
  return frame;
}

TEST(RowsTaken, CountsTheRowsOfEveryLineOnceTheTerminalIsNarrower) {
  const std::string exact = std::string(120, 'x');
  const std::string coloured = "\x1b[31m" + std::string(60, 'r') + "\x1b[0m" + std::string(9, ' ');
  const std::string wide = repeat("\u65e5", 30);  // 60 columns
  struct Case {
    std::vector<std::string> lines;
    int columns;
    int rows;
  };
  const Case cases[] = {
      {{exact, "short"}, 120, 2},  // same width: one row a line
      {{exact, "short"}, 200, 2},  // wider: nothing re-flows
      {{exact, "short"}, 60, 3},   // a line of exactly the old width takes two rows at half
      {{exact, "short"}, 61, 3},   //
      {{exact, "short"}, 59, 4},   // 120 / 59: three rows
      {{exact, "short"}, 119, 3},  //
      {{exact, "short"}, 4, 32},   // "short" wraps too
      {{coloured}, 69, 1},         // colour sequences take no column; trailing spaces do
      {{coloured}, 68, 2},         //
      {{coloured}, 23, 3},         //
      {{wide}, 59, 2},             //
      {{wide}, 31, 2},             // 15 wide characters a row
      {{wide}, 3, 30},             // one wide character a row: more than 60 / 3
      {{""}, 10, 1},               // an empty line still takes its row
      {{exact, "short"}, 0, 2},    // no width known: the lines
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rowsTaken(frameOf(c.lines), 120, c.columns), c.rows)
        << c.lines.front().size() << " at " << c.columns;
  }
}

// What a re-flowing terminal holds after a log line and two frames of a completed, a running
// and a long-named running bar and the Total bar were drawn at 120 columns, the terminal then
// took `columns` columns and the next frame was drawn as the container draws it. `earlier`
// lines fill the screen first.
struct Replayed {
  testing::ScrollbackTerminal terminal;
  std::vector<std::string> expectedFrame;  // the last frame's rows, as the terminal shows them
  std::vector<std::string> expected;       // every row, had the old frames never been there
};

Replayed replayResize(int columns, int earlier) {
  const Clock::time_point start = Clock::time_point() + std::chrono::hours(1000);
  Board board(false);
  std::vector<Bar*> bars;
  bars.push_back(&board.add(nullptr, testing::sampleBar("photo.jpg", 100, 0, false, start)));
  bars.push_back(&board.add(nullptr, testing::sampleBar("a.txt", 100, 1, false, start)));
  bars.push_back(&board.add(
      nullptr, testing::sampleBar("\u65e5\u672c\u8a9e-notes.txt", 100, 2, false, start)));
  bars.push_back(&board.add(nullptr, testing::sampleBar("Total", 3, 3, true, start)));
  board.setValue(*bars[0], 100);
  board.setValue(*bars[1], 45);
  board.setValue(*bars[2], 7);
  board.increment(*bars[3]);

  constexpr int kRows = 50;
  Replayed replayed{testing::ScrollbackTerminal(120, kRows), {}, {}};
  testing::ScrollbackTerminal& terminal = replayed.terminal;
  for (int line = 0; line < earlier; ++line) terminal.write("$ earlier output\n");
  terminal.write("[info] > a line above the bars\n");
  Frame shown = board.draw(start + std::chrono::seconds(1), 120, kRows, true);
  terminal.write(shown.text);
  Frame next = board.draw(start + std::chrono::seconds(2), 120, kRows, true);
  terminal.write(eraseLines(rowsTaken(shown, 120, 120)) + next.text);
  shown = std::move(next);

  terminal.resize(columns, kRows);
  next = board.draw(start + std::chrono::seconds(3), columns, kRows, true);
  terminal.write(eraseLines(rowsTaken(shown, 120, columns)) + next.text);

  testing::ScrollbackTerminal alone(columns, kRows);
  alone.write(next.text);
  replayed.expectedFrame = alone.everything();
  testing::ScrollbackTerminal clean(columns, kRows);
  for (int line = 0; line < earlier; ++line) clean.write("$ earlier output\n");
  clean.write("[info] > a line above the bars\n" + next.text);
  replayed.expected = clean.everything();
  return replayed;
}

class RedrawAfterResize : public ::testing::TestWithParam<int> {};

TEST_P(RedrawAfterResize, LeavesNothingOfTheOldFrameOnAFullScreen) {
  const Replayed replayed = replayResize(GetParam(), 60);
  EXPECT_EQ(replayed.terminal.everything(), replayed.expected);
}

// On a screen that is not full yet the terminal keeps the cursor's row and pushes the rows
// above a grown frame into the scrollback, out of reach; the screen itself holds no stale part.
TEST_P(RedrawAfterResize, LeavesNothingOfTheOldFrameOnTheScreen) {
  const Replayed replayed = replayResize(GetParam(), 0);
  std::vector<std::string> screen = replayed.terminal.screen();
  while (!screen.empty() && screen.back().empty()) screen.pop_back();
  const std::vector<std::string>& frame = replayed.expectedFrame;
  ASSERT_GE(screen.size(), frame.size());
  EXPECT_EQ(std::vector<std::string>(screen.end() - static_cast<std::ptrdiff_t>(frame.size()),
                                     screen.end()),
            frame);
  // Above the frame only rows of the log line may stand.
  testing::ScrollbackTerminal logLine(GetParam(), 50);
  logLine.write("[info] > a line above the bars\n");
  const std::vector<std::string> logRows = logLine.everything();
  for (size_t row = 0; row + frame.size() < screen.size(); ++row) {
    EXPECT_TRUE(screen[row].empty() ||
                std::find(logRows.begin(), logRows.end(), screen[row]) != logRows.end())
        << screen[row];
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, RedrawAfterResize,
                         ::testing::Values(200, 120, 119, 100, 61, 60, 59, 45, 31, 30, 23, 10));

}  // namespace
}  // namespace dravel::progress
