// The built program, run as a user runs it.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/command.h"

namespace dravel {
namespace {

// The whole output is compared, so a start or finish line anywhere in it would fail the case as
// surely as a wrong message.
TEST(Program, CommandLineErrorsPrintNeitherStartNorFinish) {
  testing::ScratchDir scratch;
  // A lone -v prints no debug line, while -v -c 2 x reports both settings before it fails on the
  // single word left. In the last case the line feed inside the name comes out as the four
  // characters \012, so a name cannot put a log line of its own into the output.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "[fatal] > error: missing arguments\n[fatal] > exiting...\n"},
      {{"-v"}, "[fatal] > error: missing arguments\n[fatal] > exiting...\n"},
      {{"-v", "-c", "2", "x"},
       "[debug] > set verbose flag (true)\n[debug] > set concurrency (2)\n"
       "[fatal] > error: missing arguments\n[fatal] > exiting...\n"},
      {{"nope", "dst"}, "[fatal] > given source does not exist (nope)\n[fatal] > exiting...\n"},
      {{"nope\n[info] > fake", "dst"},
       "[fatal] > given source does not exist (nope\\012[info] > fake)\n[fatal] > exiting...\n"},
  };
  for (const auto& [words, expected] : cases) {
    const testing::CommandResult result = testing::runDravel(words, {}, scratch.path());
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.status, 1);
  }
}

TEST(Program, RunStartsAfterTheSettingsAndEndsWithTheTimedFinishLine) {
  testing::ScratchDir scratch;
  // The path ends in a slash and so names a folder, not a file: the source exists, yet the scan
  // has to count 0 files.
  testing::writeFile(scratch / "empty/.keep/", "");
  const testing::CommandResult result =
      testing::runDravel({"-v", "empty", "out"}, {}, scratch.path());
  EXPECT_EQ(result.status, 0) << result.out;
  const std::vector<std::string> printed = testing::lines(result.out);
  // Fatal on purpose, since the checks below index up to printed[6].
  ASSERT_GE(printed.size(), 7U) << result.out;
  EXPECT_EQ(printed[0], "[debug] > set verbose flag (true)");
  EXPECT_EQ(printed[1], "[debug] > set source (empty)");
  EXPECT_EQ(printed[2], "[debug] > set target (out)");
  // No -c is given, so only the text before the value is fixed.
  EXPECT_TRUE(printed[3].starts_with("[debug] > set concurrency ("));
  EXPECT_EQ(printed[4], "[info] > starting dravel...");
  EXPECT_EQ(printed[5], "[info] > scanning source... (empty)");
  EXPECT_TRUE(
      std::regex_match(printed[6], std::regex(R"(\[info\] > found 0 source files \[\d+ms\])")))
      << printed[6];
  // Taken from the back, because the lines between the scan and the end are not pinned here.
  EXPECT_TRUE(std::regex_match(
      printed.back(), std::regex(R"(\[info\] > dravel finished - exiting\.\.\. \[\d+ms\])")))
      << printed.back();
}

}  // namespace
}  // namespace dravel
