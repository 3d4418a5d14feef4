// createProgressBar's bars, colorize and decolorize.

#include "tools/bar_styles.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/terminal.h"
#include "progress/board.h"

namespace dravel::tools {
namespace {

TEST(Colorize, PutsTextIntoColourWhileTheSwitchIsOn) {
  EXPECT_EQ(colorize(Colour{31})("a.txt ", true), "\x1b[31ma.txt \x1b[0m");
  EXPECT_EQ(colorize(Colour{33})("3s ", true), "\x1b[33m3s \x1b[0m");
  EXPECT_EQ(colorize(Colour{32})("a.txt ", false), "a.txt ");
}

TEST(Decolorize, ReturnsTheEmptyText) {
  EXPECT_EQ(decolorize()("3s ", true), "");
  EXPECT_EQ(decolorize()("", false), "");
}

// The frame of one bar named `name`, drawn at once.
std::string frameOf(std::string_view name, bool total, int columns) {
  progress::Board board(false);
  const auto start = progress::Clock::now();
  board.add(nullptr, progressBarOptions(name, 100, 0, total, start));
  return board.draw(start, columns, 24, false).text;
}

TEST(CreateProgressBar, ShowsNamesEscapedAndMeasuresTheEscapedText) {
  // A line feed and an ESC in a name would break the line or reach the terminal.
  const std::string frame = frameOf("evil\n\x1b]0;title\x07.txt", false, 80);
  EXPECT_EQ(frame.find("[info] > evil\\012\\033]0;title\\007.txt  "), 0u) << frame;
  EXPECT_EQ(frame.find('\x1b'), std::string::npos);
  EXPECT_EQ(std::count(frame.begin(), frame.end(), '\n'), 1);
  // The escaped name is 27 columns: the body takes what the line leaves.
  EXPECT_EQ(platform::displayWidth(frame.substr(0, frame.size() - 1)), 80);
}

TEST(CreateProgressBar, TotalNameHasAMinimumWidthOfItsBytesPlusOne) {
  EXPECT_EQ(frameOf("Total", true, 80).find("[info] > Total 0 / 100 "), 0u);
}

TEST(CreateProgressBar, BarsJoinTheContainerAndComplete) {
  std::latch filesLeft(0);
  progress::ContainerOptions options;
  options.fd = -1;  // not a terminal: nothing is drawn
  auto container = progress::newProgressContainer(filesLeft, options);
  progress::Bar& total = createProgressBar(*container, "Total", 2, 3, true);
  progress::Bar& file = createProgressBar(*container, "a.txt", 100, 0, false);
  progress::setBarValue(file, 100);
  progress::incrementBar(total);
  progress::incrementBar(total);
  progress::waitProgressContainer(*container);
}

}  // namespace
}  // namespace dravel::tools
