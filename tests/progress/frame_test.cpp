// One frame laid out from the bars' values, by table: the exact bytes of every line.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "progress/board.h"
#include "support/sample_bars.h"

namespace dravel::progress {
namespace {

using std::chrono::milliseconds;

// In the expected lines a running bar's name is red, a completed bar's name is green and the first
// elapsed column is yellow.
const std::string kRed = "\x1b[31m";
const std::string kGreen = "\x1b[32m";
const std::string kYellow = "\x1b[33m";
const std::string kReset = "\x1b[0m";
const std::string kLeft = "\uEB6F";
const std::string kFilled = "\U000F0764";
const std::string kTip = "\uEB70";
// The same character as the tip, so a completely filled body would end with it twice.
const std::string kRight = "\uEB70";
const std::string kCheck = "\uF00C";

std::string repeat(const std::string& text, int count) {
  std::string repeated;
  for (int i = 0; i < count; ++i) repeated += text;
  return repeated;
}

// The count must not be negative: the cast would turn it into a huge size and the string
// constructor would throw.
std::string spaces(int count) { return std::string(static_cast<size_t>(count), ' '); }

// A running body: bounds around `filled` cells (the last one the tip) and spaces.
std::string body(int inner, int filled) {
  // The tip counts as one of the filled cells: body(44, 20) is 19 filled cells, the tip and 24
  // spaces, 46 columns with both bounds. `filled` must not exceed `inner`.
  return kLeft + repeat(kFilled, filled > 0 ? filled - 1 : 0) + (filled > 0 ? kTip : "") +
         spaces(inner - filled) + kRight;
}

// The defaults describe an ordinary file bar; `total` marks the bar whose line shows its count,
// such as "1 / 2", after the name.
struct BarSetup {
  std::string name;
  int64_t max = 100;
  int64_t priority = 0;
  bool total = false;
  int startMs = 0;    // the bar's clocks start this long after the run's start (may be negative)
  int64_t value = 0;  // set after the earlier redraw, before the one checked
};

// With `earlierDrawMs` unset, the values are set before the bars' very first redraw, which matters
// for the elapsed text of a bar that is already complete by then.
struct FrameCase {
  std::string title;
  int columns = 80;
  int rows = 24;
  bool colour = false;
  std::vector<BarSetup> bars;
  std::optional<int> earlierDrawMs;  // a redraw with every bar still at 0
  int drawMs = 0;                    // the redraw whose frame is checked
  // Counted as well as compared, so an empty list expects a frame of no lines and no bytes.
  std::vector<std::string> lines;    // without their line feeds
};

// GoogleTest finds this overload through the parameter's namespace and prints the title of a
// failing case in place of the struct's raw bytes.
void PrintTo(const FrameCase& c, std::ostream* out) { *out << c.title; }

std::vector<FrameCase> frameCases() {
  std::vector<FrameCase> cases;
  {
    FrameCase c;
    c.title = "worked example";
    c.colour = true;
    c.bars = {{"a.txt", 100, 0, false, 0, 45},
              {"photo.jpg", 100, 1, false, 0, 100},
              {"Total", 2, 3, true, -1000, 1}};
    // photo.jpg is still running in this redraw and completes right after it, so its elapsed text
    // stays at the 1s seen here although the checked frame is drawn at 3s.
    c.earlierDrawMs = 1000;
    c.drawMs = 3000;
    // Each running line fills the 80 columns exactly. For a.txt that is 9 for the prefix, 10 for
    // the name, 1 space, 46 for the body and 14 for the rest. 45 % of 44 cells is 19.8, hence 20;
    // the Total bar has 43 cells, and half of them, 21.5, gives 22. Its clock began a second
    // early, so it reads 4s.
    c.lines = {
        "[info] > " + kRed + "a.txt     " + kReset + " " + body(44, 20) + " " + kYellow + "3s " +
            kReset + "3s | 45 % ",
        "[info] > " + kGreen + "photo.jpg " + kReset + "  " + kYellow + "1s " + kReset + "  " +
            kCheck + "    ",
        "[info] > " + kRed + "Total " + kReset + "1 / 2 " + body(43, 22) + " " + kYellow + "4s " +
            kReset + "4s | 50 % ",
    };
    cases.push_back(c);
  }
  {
    FrameCase c;
    c.title = "a bar at 0 has no filled cell and no tip";
    c.bars = {{"a", 100, 0, false, 0, 0}};
    c.lines = {"[info] > a  " + body(53, 0) + " 0s 0s | 0 % "};
    cases.push_back(c);
  }
  {
    FrameCase c;
    c.title = "inner width 44 at 1: 0.44 rounds to no cell";
    // 71 columns less 12 for prefix and name, 13 for the texts after the body and 2 for the bounds
    // leave the 44 inner cells.
    c.columns = 71;
    c.bars = {{"a", 100, 0, false, 0, 1}};
    c.lines = {"[info] > a  " + body(44, 0) + " 0s 0s | 1 % "};
    cases.push_back(c);
  }
  {
    FrameCase c;
    c.title = "inner width 44 at 2: 0.88 rounds to the tip alone";
    c.columns = 71;
    c.bars = {{"a", 100, 0, false, 0, 2}};
    c.lines = {"[info] > a  " + body(44, 1) + " 0s 0s | 2 % "};
    cases.push_back(c);
  }
  {
    FrameCase c;
    c.title = "Total of 8 at 1: 12.5 % to even, 4.5 cells away from zero";
    c.columns = 73;
    c.bars = {{"Total", 8, 9, true, 0, 1}};
    // One value meets both rounding rules: 12.5 % becomes 12, while 36 / 8 = 4.5 cells become 5.
    // Using either rule for both would change this line.
    c.lines = {"[info] > Total 1 / 8 " + body(36, 5) + " 0s 0s | 12 % "};
    cases.push_back(c);
  }
  {
    FrameCase c;
    c.title = "Total of 8 at 3: 37.5 % to even";
    c.columns = 73;
    c.bars = {{"Total", 8, 9, true, 0, 3}};
    // 13.5 cells become 14 under either rule, so here the percentage is the part that tells: 37.5
    // becomes 38.
    c.lines = {"[info] > Total 3 / 8 " + body(36, 14) + " 0s 0s | 38 % "};
    cases.push_back(c);
  }
  {
    FrameCase c;
    c.title = "elapsed texts of a running bar";
    // The redraw is at 0 ms, so each negative start is the elapsed time itself: -3725000 reads
    // 1h2m5s.
    c.bars = {{"a", 100, 0, false, -59900, 0},
              {"b", 100, 1, false, -60000, 0},
              {"c", 100, 2, false, -3725000, 0},
              {"d", 100, 3, false, -999, 0}};
    const std::string append = "| 0 % ";
    // The longest text, 1h2m5s, sets the width of both elapsed columns for every line. Each takes
    // 7 columns with its trailing space, which leaves 45 cells for the bodies.
    c.lines = {"[info] > a  " + body(45, 0) + " 59s    59s    " + append,
               "[info] > b  " + body(45, 0) + " 1m0s   1m0s   " + append,
               "[info] > c  " + body(45, 0) + " 1h2m5s 1h2m5s " + append,
               "[info] > d  " + body(45, 0) + " 0s     0s     " + append};
    cases.push_back(c);
  }
  {
    FrameCase c;
    c.title = "a bar completed before its first redraw has an empty elapsed column";
    c.colour = true;
    // The first bar is complete before anything is drawn, so no elapsed text was ever laid out for
    // it. Its column is still padded to the three columns that "5s " needs in the line below.
    c.bars = {{"a", 100, 0, false, 0, 100}, {"b", 100, 1, false, -5000, 0}};
    c.lines = {
        "[info] > " + kGreen + "a " + kReset + "  " + kYellow + "   " + kReset + "  " + kCheck +
            "   ",
        "[info] > " + kRed + "b " + kReset + " " + body(53, 0) + " " + kYellow + "5s " + kReset +
            "5s | 0 % ",
    };
    cases.push_back(c);
  }
  {
    FrameCase c;
    c.title = "names of 5 and 9 columns share one column of 10";
    c.bars = {{"abcde", 100, 0, false, 0, 0}, {"abcdefghi", 100, 1, false, 0, 0}};
    // The longer name and its trailing space make 10 columns; one more space separates them from
    // the body.
    c.lines = {"[info] > abcde      " + body(45, 0) + " 0s 0s | 0 % ",
               "[info] > abcdefghi  " + body(45, 0) + " 0s 0s | 0 % "};
    cases.push_back(c);
  }
  {
    FrameCase c;
    c.title = "wide characters count two columns";
    c.bars = {{"\u65e5\u672c\u8a9e", 100, 0, false, 0, 0}, {"ab", 100, 1, false, 0, 0}};
    // The three characters take 6 columns, so "ab" is padded with four extra spaces. Padding by
    // characters or by bytes would put the bodies out of line.
    c.lines = {"[info] > \u65e5\u672c\u8a9e  " + body(48, 0) + " 0s 0s | 0 % ",
               "[info] > ab      " + body(48, 0) + " 0s 0s | 0 % "};
    cases.push_back(c);
  }
  {
    FrameCase c;
    c.title = "final frame with every bar completed";
    c.bars = {
        {"a", 100, 0, false, 0, 100}, {"b", 100, 1, false, 0, 100}, {"Total", 2, 3, true, 0, 2}};
    // Every bar is still running at 2 s and completes afterwards, so all three lines keep 2s in
    // the frame drawn at 3 s.
    c.earlierDrawMs = 2000;
    c.drawMs = 3000;
    c.lines = {"[info] > a   2s  " + kCheck + " ", "[info] > b   2s  " + kCheck + " ",
               "[info] > Total 2 / 2  2s  " + kCheck + " "};
    cases.push_back(c);
  }
  {
    FrameCase c;
    c.title = "the empty run: 0 / 0 and 0 %, never complete";
    // Value and maximum are equal here, yet the bar must keep its running form: equality alone
    // does not complete a bar whose maximum is 0.
    c.bars = {{"Total", 0, 1, true, 0, 0}};
    c.lines = {"[info] > Total 0 / 0 " + body(44, 0) + " 0s 0s | 0 % "};
    cases.push_back(c);
  }
  {
    FrameCase c;
    c.title = "fewer rows than bars: the first bars are left out but set the widths";
    c.rows = 3;
    c.bars = {{"a-long-name", 100, 0, false, 0, 0},
              {"b", 100, 1, false, 0, 0},
              {"c", 100, 2, false, 0, 0},
              {"Total", 3, 4, true, 0, 0}};
    // Three rows allow two lines, and the last bars are the ones kept. "c" is still padded to the
    // width of the undrawn "a-long-name", leaving 43 cells, while the Total line does not share
    // that name column and has 44.
    c.lines = {"[info] > c            " + body(43, 0) + " 0s 0s | 0 % ",
               "[info] > Total 0 / 3 " + body(44, 0) + " 0s 0s | 0 % "};
    cases.push_back(c);
  }
  {
    FrameCase c;
    c.title = "as many rows as bars: the last row stays free, the first bar is left out";
    c.rows = 3;
    c.bars = {{"a", 100, 0, false, 0, 0}, {"b", 100, 1, false, 0, 0}, {"Total", 2, 2, true, 0, 0}};
    c.lines = {"[info] > b  " + body(53, 0) + " 0s 0s | 0 % ",
               "[info] > Total 0 / 2 " + body(44, 0) + " 0s 0s | 0 % "};
    cases.push_back(c);
  }
  {
    FrameCase c;
    c.title = "one row to spare: every bar is drawn";
    c.rows = 4;
    c.bars = {{"a", 100, 0, false, 0, 0}, {"b", 100, 1, false, 0, 0}, {"Total", 2, 2, true, 0, 0}};
    c.lines = {"[info] > a  " + body(53, 0) + " 0s 0s | 0 % ",
               "[info] > b  " + body(53, 0) + " 0s 0s | 0 % ",
               "[info] > Total 0 / 2 " + body(44, 0) + " 0s 0s | 0 % "};
    cases.push_back(c);
  }
  {
    FrameCase c;
    c.title = "a terminal of one row shows no frame";
    c.rows = 1;
    c.bars = {{"a", 100, 0, false, 0, 0}, {"Total", 1, 1, true, 0, 0}};
    // One row is always kept free below the frame, so a single row leaves room for no line at all.
    c.lines = {};
    cases.push_back(c);
  }
  {
    FrameCase c;
    c.title = "equal priorities are drawn in the order the bars were added";
    c.bars = {{"b", 100, 0, false, 0, 0}, {"a", 100, 0, false, 0, 0}, {"c", 100, 0, false, 0, 0}};
    c.lines = {"[info] > b  " + body(53, 0) + " 0s 0s | 0 % ",
               "[info] > a  " + body(53, 0) + " 0s 0s | 0 % ",
               "[info] > c  " + body(53, 0) + " 0s 0s | 0 % "};
    cases.push_back(c);
  }
  {
    FrameCase c;
    c.title = "too narrow: the segment crossing the edge is cut without colour";
    c.columns = 21;
    c.colour = true;
    c.bars = {{"photo.jpg", 100, 0, false, 0, 0}};
    // Prefix and name use 19 of the 21 columns and the body gets none. The elapsed text is cut to
    // "0" and the ellipsis, and loses its yellow because it is the segment that crosses the edge.
    c.lines = {"[info] > " + kRed + "photo.jpg " + kReset + "0\u2026"};
    cases.push_back(c);
  }
  {
    FrameCase c;
    c.title = "too narrow for the name";
    c.columns = 12;
    c.colour = true;
    c.bars = {{"photo.jpg", 100, 0, false, 0, 0}};
    // 9 columns of prefix, two letters and the ellipsis make 12. The cut falls inside the name, so
    // no colour sequence is left in the line.
    c.lines = {"[info] > ph\u2026"};
    cases.push_back(c);
  }
  return cases;
}

class FrameLayout : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameLayout, LinesAreExact) {
  const FrameCase& c = GetParam();
  // A start far from the clock's zero keeps the times of bars with a negative `startMs` positive
  // too.
  const Clock::time_point start = Clock::time_point() + std::chrono::hours(1000);
  Board board(false);
  // These point at the bars the board hands back and are used after later calls of add, so a bar
  // has to keep its address while others are added.
  std::vector<Bar*> bars;
  for (const BarSetup& setup : c.bars) {
    bars.push_back(
        &board.add(nullptr, testing::sampleBar(setup.name, setup.max, setup.priority, setup.total,
                                               start + milliseconds(setup.startMs))));
  }
  // This has to come before the values are set: a bar completed afterwards shows the elapsed time
  // of this redraw. Its frame is not checked.
  if (c.earlierDrawMs)
    board.draw(start + milliseconds(*c.earlierDrawMs), c.columns, c.rows, c.colour);
  for (size_t i = 0; i < bars.size(); ++i) board.setValue(*bars[i], c.bars[i].value);
  const Frame frame = board.draw(start + milliseconds(c.drawMs), c.columns, c.rows, c.colour);

  std::string expected;
  for (const std::string& line : c.lines) expected += line + "\n";
  EXPECT_EQ(frame.text, expected);
  EXPECT_EQ(frame.lines, static_cast<int>(c.lines.size()));
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameLayout, ::testing::ValuesIn(frameCases()),
                         [](const ::testing::TestParamInfo<FrameCase>& info) {
                           std::string name;
                           for (char ch : info.param.title) {
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter's name, and names must be unique, so two titles may not
                             // differ in punctuation alone. The cast keeps isalnum defined for the
                             // negative chars of non-ASCII text.
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

// A released bar's line is kept in a small form and its laid-out bytes are used again while
// nothing they depend on changes; every frame must still read as if the bar were laid out anew.
struct Redraw {
  int ms = 3000;
  int columns = 80;
  int rows = 24;
  bool colour = true;
};

// Two completed file bars (one with a long name), a running one and the Total bar, all drawn
// once while running.
std::vector<Bar*> addCompletedAndRunning(Board& board, Clock::time_point start) {
  std::vector<Bar*> bars;
  const std::vector<std::string> names = {"photo.jpg", "a-much-longer-name.bin", "a.txt"};
  for (size_t i = 0; i < names.size(); ++i) {
    bars.push_back(&board.add(
        nullptr, testing::sampleBar(names[i], 100, static_cast<int64_t>(i), false, start)));
  }
  bars.push_back(&board.add(nullptr, testing::sampleBar("Total", 3, 4, true, start)));
  // Drawn before the values are set, so the two bars that complete below keep an elapsed text of
  // 1s whatever the time of later redraws.
  board.draw(start + milliseconds(1500), 80, 24, true);
  board.setValue(*bars[0], 100);
  board.setValue(*bars[1], 100);
  board.setValue(*bars[2], 45);
  // 2 of 3 leaves the Total bar running, so it and a.txt go on changing their elapsed texts beside
  // the completed lines.
  board.setValue(*bars[3], 2);
  return bars;
}

TEST(FrameLayout, ReleasedLinesReadAsIfLaidOutAnew) {
  const Clock::time_point start = Clock::time_point() + std::chrono::hours(1000);
  // The first two redraws release the completed bars; the later ones lay out their kept lines,
  // again with the same terminal, colour and widths, and after each of these has changed.
  const std::vector<Redraw> redraws = {
      {},
      {},
      {},
      {},
      {3000, 80, 24, false},
      {3000, 80, 24, false},
      {3000, 50},
      {3000, 50},
      {3000, 80, 2},
      {},
      {75000},
      {75000},
      {75000, 24},
      {75000, 24},
      {3600000},
      {3600000, 200, 24, false},
  };
  // This one board lives through all the redraws, so whatever it keeps from one is carried into
  // the next.
  Board kept(false);
  addCompletedAndRunning(kept, start);
  for (size_t i = 0; i < redraws.size(); ++i) {
    const Redraw& r = redraws[i];
    const Frame frame = kept.draw(start + milliseconds(r.ms), r.columns, r.rows, r.colour);
    // The same bars drawn for the first time since they completed, still in their live form.
    Board fresh(false);
    // The same calls with the same start give equal values and elapsed texts, so a difference in
    // the frames can only come from the redraws `kept` has been through.
    addCompletedAndRunning(fresh, start);
    const Frame expected = fresh.draw(start + milliseconds(r.ms), r.columns, r.rows, r.colour);
    EXPECT_EQ(frame.text, expected.text) << "redraw " << i;
    EXPECT_EQ(frame.lines, expected.lines) << "redraw " << i;
  }
}

}  // namespace
}  // namespace dravel::progress
