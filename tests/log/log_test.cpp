/*
 * Checks the text of log lines at two levels: formatLogLine is called directly on a table of
 * inputs, and the logging calls are then run for what they print. Tests that set the threshold or
 * end the process run in a child through runInChild, and the captured output and exit status are
 * compared. Other tests install a sink in this process and must remove it again, since the sink is
 * a local object. The expected strings include the line feeds, so a missing or doubled one fails.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/command.h"

namespace dravel::log {
namespace {

// The current time is an input, so a duration is exact: timestamp 1000 with now 1042 must print
// [42ms].
struct LineCase {
  const char* name;
  int level;
  int64_t timestamp;
  std::string message;
  std::vector<std::string> extras;
  int64_t now;
  std::string expected;
};

std::string format(const LineCase& c) {
  // The views borrow from the case's strings, which outlive the call.
  std::vector<std::string_view> views(c.extras.begin(), c.extras.end());
  // Extras go in as an initializer list in the program; build one of the right length here.
  switch (views.size()) {
    case 0:
      return formatLogLine(c.level, c.timestamp, c.message, {}, c.now);
    case 1:
      return formatLogLine(c.level, c.timestamp, c.message, {views[0]}, c.now);
    case 2:
      return formatLogLine(c.level, c.timestamp, c.message, {views[0], views[1]}, c.now);
    // Three extras is the most a case may hold; a fourth would be dropped here unnoticed.
    default:
      return formatLogLine(c.level, c.timestamp, c.message, {views[0], views[1], views[2]}, c.now);
  }
}

TEST(LogLine, IsBuiltPieceByPiece) {
  // Timestamp zero counts as a real time, so the whole of now is printed, and a clock set back
  // gives 4990 - 5000 = -10ms, while a timestamp of -7 prints no time. One empty extra loses its
  // parentheses, but two keep them and the separator. An empty message gives no line at all,
  // whatever its level and extras.
  const std::vector<LineCase> cases = {
      {"plain info", kInfo, kUntimed, "starting dravel...", {}, 0, "[info] > starting dravel...\n"},
      {"one extra", kDebug, kUntimed, "set source", {"/a b"}, 0, "[debug] > set source (/a b)\n"},
      {"extras joined", kWarning, kUntimed, "m", {"A", "B", "C"}, 0, "[warning] > m (A | B | C)\n"},
      {"extras then time", kInfo, 1000, "m", {"A", "B"}, 1042, "[info] > m (A | B) [42ms]\n"},
      {"single empty extra", kError, kUntimed, "m", {""}, 0, "[error] > m\n"},
      {"two empty extras", kError, kUntimed, "m", {"", ""}, 0, "[error] > m ( | )\n"},
      {"timestamp zero", kInfo, 0, "m", {}, 1766369359123, "[info] > m [1766369359123ms]\n"},
      {"clock set back", kInfo, 5000, "m", {}, 4990, "[info] > m [-10ms]\n"},
      {"other negative", kInfo, -7, "m", {}, 99, "[info] > m\n"},
      {"fatal word", kFatal, kUntimed, "exiting...", {}, 0, "[fatal] > exiting...\n"},
      {"unknown level", 9, kUntimed, "m", {}, 0, "[debug] > m\n"},
      {"negative level", -1, kUntimed, "m", {}, 0, "[debug] > m\n"},
      {"empty message", kFatal, 0, "", {"x"}, 5, ""},
      {"newline in extra",
       kInfo,
       kUntimed,
       "set source",
       {"a\nb"},
       0,
       "[info] > set source (a\\012b)\n"},
      {"escape sequence in message",
       kFatal,
       kUntimed,
       "rsync: \x1b]0;x\a",
       {},
       0,
       "[fatal] > rsync: \\033]0;x\\007\n"},
  };
  for (const LineCase& c : cases) {
    EXPECT_EQ(format(c), c.expected) << c.name;
  }
}

TEST(LogLine, ThresholdHidesLowerLevels) {
  // Each threshold gets its own child, so neither setting reaches the other run or later tests.
  // The empty Info must add nothing, not even a bare prefix.
  const auto run = [](int threshold) {
    return testing::runInChild([threshold] {
      SetLogLevel(threshold);
      Debug("d");
      Info("i");
      Warning("w");
      Error("e", {"x"});
      Info("");
    });
  };
  EXPECT_EQ(run(kInfo).out, "[info] > i\n[warning] > w\n[error] > e (x)\n");
  EXPECT_EQ(run(kDebug).out, "[debug] > d\n[info] > i\n[warning] > w\n[error] > e (x)\n");
}

TEST(LogLine, FatalPrintsTwoLinesAndEndsWithStatusOne) {
  const auto result = testing::runInChild([] {
    Fatal("given source does not exist", {"nope"});
    Info("never printed");
  });
  EXPECT_EQ(result.out, "[fatal] > given source does not exist (nope)\n[fatal] > exiting...\n");
  EXPECT_EQ(result.status, 1);

  // An empty message drops only the header: the exiting line and status 1 remain.
  const auto empty = testing::runInChild([] { Fatal(""); });
  EXPECT_EQ(empty.out, "[fatal] > exiting...\n");
  EXPECT_EQ(empty.status, 1);
}

class CollectingSink : public LineSink {
 public:
  // Adds one entry per call, so the size of the list tells how many pieces the log handed over.
  void writeLine(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

TEST(LogLine, InstalledSinkTakesWholeLines) {
  CollectingSink sink;
  installLineSink(&sink);
  Warning("encountered an error reading stdout", {"boom"});
  // Removed before the ASSERT, which leaves the test on failure and would otherwise leave a
  // destroyed sink installed.
  installLineSink(nullptr);
  ASSERT_EQ(sink.lines.size(), 1U);
  EXPECT_EQ(sink.lines[0], "[warning] > encountered an error reading stdout (boom)\n");
}

TEST(LogBlock, HeaderAndLinesGoToTheSinkAsOnePiece) {
  CollectingSink sink;
  installLineSink(&sink);
  // The empty string in the middle must vanish, and the escape byte must come out as \033.
  const std::vector<std::string> text = {"rsync: first", "", "second \x1b[2J"};
  Block(kWarning, "encountered an error transferring a file", {"/a b", "exit status 23"}, text);
  installLineSink(nullptr);
  ASSERT_EQ(sink.lines.size(), 1U);
  EXPECT_EQ(sink.lines[0],
            "[warning] > encountered an error transferring a file (/a b | exit status 23)\n"
            "[warning] > rsync: first\n"
            "[warning] > second \\033[2J\n");
}

TEST(LogBlock, FollowsTheThreshold) {
  const auto result = testing::runInChild([] {
    const std::vector<std::string> text = {"one"};
    // Hidden as a whole: its text line must not appear without its header, so "one" is expected
    // only once. No threshold is set here, so the default has to hide debug.
    Block(kDebug, "hidden", {}, text);
    Block(kWarning, "shown", {}, text);
    Block(kWarning, "header only", {"x"}, {});
  });
  EXPECT_EQ(result.out, "[warning] > shown\n[warning] > one\n[warning] > header only (x)\n");
  EXPECT_EQ(result.status, 0);
}

TEST(LogBlock, FatalBlockEndsWithExitingAndStatusOne) {
  const auto result = testing::runInChild([] {
    const std::vector<std::string> text = {"line one", "line two"};
    FatalBlock("encountered an error connection to the remote target", {}, text);
    Info("never printed");
  });
  EXPECT_EQ(result.out,
            "[fatal] > encountered an error connection to the remote target\n"
            "[fatal] > line one\n[fatal] > line two\n[fatal] > exiting...\n");
  EXPECT_EQ(result.status, 1);
}

// Marks where each piece handed to it begins and ends.
class MarkingSink : public LineSink {
 public:
  void writeLine(std::string_view line) override {
    std::string marked = "<";
    marked += line;
    marked += ">";
    writeAll(1, marked);
  }
};

TEST(LogBlock, FatalBlockReachesTheSinkInOnePiece) {
  const auto result = testing::runInChild([] {
    // Static, so the sink does not depend on the lambda's frame; nothing removes it, because
    // FatalBlock does not return.
    static MarkingSink marking;
    installLineSink(&marking);
    const std::vector<std::string> text = {"a", "b"};
    FatalBlock("header", {"x"}, text);
  });
  // A single pair of marks proves a single call. Were the exiting line sent separately, "><" would
  // stand before it.
  EXPECT_EQ(result.out, "<[fatal] > header (x)\n[fatal] > a\n[fatal] > b\n[fatal] > exiting...\n>");
  EXPECT_EQ(result.status, 1);
}

}  // namespace
}  // namespace dravel::log
