// The built program on a pseudo-terminal, as a user sees it: the live bars, the cursor
// sequences between frames, colour, and the final frame kept above the summary.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <regex>
#include <string>
#include <vector>

#include "faults/background_run.h"
#include "support/command.h"
#include "support/fake_sshpass.h"
#include "support/pty_run.h"

namespace dravel {
namespace {

using testing::runOnTerminal;
using testing::TerminalRun;

size_t count(const std::string& text, const std::string& piece) {
  size_t found = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++found;
  }
  return found;
}

TEST(TerminalRun, DrawsLiveBarsAndKeepsTheFinalFrameAboveTheSummary) {
  testing::ScratchDir scratch;
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
    testing::writeFile(scratch / ("photos/" + std::string(name)), std::string(1 << 20, 'x'));
  }
  const TerminalRun run =
      runOnTerminal({scratch / "photos", scratch / "backup", "-c", "2"}, {"TERM=xterm"});
  const std::string& screen = run.screen;
  EXPECT_EQ(run.status, 0) << screen;
  EXPECT_EQ(testing::readFile(scratch / "backup/photos/b.bin"), std::string(1 << 20, 'x'));

  // Log lines as in a pipe, then frames redrawn in place: cursor up over the last frame,
  // erase its first row, and the rest of the screen from the row below.
  EXPECT_NE(screen.find("[info] > starting dravel...\n"), std::string::npos) << screen;
  EXPECT_GE(count(screen, "\x1b[J"), 1U) << screen;
  EXPECT_NE(screen.find("A\x1b[K\x1b[B\x1b[J\x1b[A"), std::string::npos) << screen;

  // The final frame: every file finished, green with the check mark, Total at 3 / 3, and the
  // summary printed below it.
  const size_t summary = screen.find("[info] > transferred 3 files");
  ASSERT_NE(summary, std::string::npos) << screen;
  const size_t lastTotal = screen.rfind("Total ");
  ASSERT_NE(lastTotal, std::string::npos) << screen;
  EXPECT_LT(lastTotal, summary);
  EXPECT_NE(screen.find("3 / 3", lastTotal), std::string::npos) << screen.substr(lastTotal);
  const std::string finalFrame = screen.substr(0, summary);
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
    EXPECT_NE(finalFrame.find("\x1b[32m" + std::string(name)), std::string::npos) << name;
  }
  EXPECT_NE(finalFrame.find("\xef\x80\x8c"), std::string::npos);  // U+F00C
  EXPECT_EQ(screen.find("\x1b[", summary), std::string::npos) << "nothing drawn after the wait";
  EXPECT_NE(screen.find("[info] > dravel finished - exiting..."), std::string::npos);
}

TEST(TerminalRun, NoColorKeepsTheBarsButDropsTheColours) {
  testing::ScratchDir scratch;
  testing::writeFile(scratch / "one.txt", "one\n");
  testing::writeFile(scratch / "two.txt", "two\n");
  testing::ScratchDir target;
  const TerminalRun run =
      runOnTerminal({scratch.path(), target.path()}, {"TERM=xterm", "NO_COLOR=1"});
  EXPECT_EQ(run.status, 0) << run.screen;
  EXPECT_NE(run.screen.find("Total "), std::string::npos);
  for (const char* colour : {"\x1b[31m", "\x1b[32m", "\x1b[33m", "\x1b[0m"}) {
    EXPECT_EQ(run.screen.find(colour), std::string::npos) << run.screen;
  }
}

// Output with the run's own times and speed written as placeholders.
std::string withoutTimes(const std::string& output) {
  const std::string timed = std::regex_replace(output, std::regex(R"(\[\d+ms\])"), "[T]");
  return std::regex_replace(timed, std::regex(R"(\([0-9.]+ (mb/s|bytes/sec)\))"), "(S)");
}

// A terminal that says it cannot move the cursor gets no live display: byte for byte what a
// pipe gets, colour settings or not, with the same files copied and the same status.
TEST(TerminalRun, TermThatCannotMoveTheCursorGetsThePipedOutput) {
  testing::ScratchDir scratch;
  testing::writeFile(scratch / "tree/one.txt", "one\n");
  testing::writeFile(scratch / "tree/sub/two.txt", "two\n");
  testing::writeFile(scratch / "tree/sub/sale 100% off.txt", "three\n");
  const testing::CommandResult piped =
      testing::runDravel({scratch / "tree", scratch / "piped", "-c", "1"});
  ASSERT_EQ(piped.status, 0) << piped.out;
  int round = 0;
  for (const std::vector<std::string>& env :
       {std::vector<std::string>{"TERM=dumb"}, std::vector<std::string>{"TERM="},
        std::vector<std::string>{"TERM=dumb", "NO_COLOR=1"}}) {
    const std::string copy = scratch / ("copy" + std::to_string(round++));
    const TerminalRun run = runOnTerminal({scratch / "tree", copy, "-c", "1"}, env);
    EXPECT_EQ(run.status, 0) << run.screen;
    EXPECT_EQ(withoutTimes(run.screen), withoutTimes(piped.out)) << env.front();
    EXPECT_EQ(run.screen.find('\x1b'), std::string::npos) << env.front();
    EXPECT_EQ(testing::treeOf(copy), testing::treeOf(scratch / "piped"));
  }
}

// A fatal line while bars are live ends the run there: the bars give way to the fatal lines,
// and nothing is drawn after them, while the other transfer is being ended.
TEST(TerminalRun, FatalLineIsTheLastThingOnTheScreen) {
  testing::FakeSshpass fake;
  const testing::ScratchDir& scratch = fake.scratch();
  testing::writeFile(scratch / "tree/a_slow.bin", testing::randomBytes(4 << 20, 1));
  testing::writeFile(scratch / "tree/b_broken.txt", "broken\n");
  fake.scenario("a_slow.bin", testing::kSlowTransfer);
  // Fails once the slow copy is under way and a few frames have been drawn.
  fake.scenario("b_broken.txt", "while ! ls '" + scratch / "copy/tree" +
                                    "'/.a_slow.bin.* >/dev/null 2>&1; do sleep 0.02; done\n"
                                    "sleep 0.5\necho 'rsync: the receiver broke' >&2\nstatus=12\n");
  std::vector<std::string> env = fake.environment();
  env.emplace_back("TERM=xterm");
  const TerminalRun run = runOnTerminal({scratch / "tree", scratch / "copy", "-c", "2"}, env);
  EXPECT_EQ(run.status, 1) << run.screen;
  const std::string ending = "[fatal] > rsync: the receiver broke\n[fatal] > exiting...\n";
  ASSERT_GE(run.screen.size(), ending.size());
  EXPECT_EQ(run.screen.substr(run.screen.size() - ending.size()), ending) << run.screen;
  EXPECT_NE(run.screen.find("Total "), std::string::npos) << "no frame was drawn\n" << run.screen;
}

// Ctrl-C typed at the terminal while bars are live: the stop line starts a line of its own,
// nothing moves up over what the terminal may have thrown away, and the run shows its last
// frame and the summary of what it copied below the stop line.
TEST(TerminalRun, CtrlCShowsTheStopLineTheLastFrameAndTheSummary) {
  testing::FakeSshpass fake;
  const testing::ScratchDir& scratch = fake.scratch();
  testing::writeFile(scratch / "tree/a.txt", "first\n");
  testing::writeFile(scratch / "tree/b.txt", "second\n");
  testing::writeFile(scratch / "tree/c_slow.bin", testing::randomBytes(4 << 20, 1));
  fake.scenario("a.txt", testing::kRealTransfer);
  fake.scenario("b.txt", testing::kRealTransfer);
  fake.scenario("c_slow.bin", testing::kSlowTransfer);
  std::vector<std::string> env = fake.environment();
  env.emplace_back("TERM=xterm");

  testing::TerminalWatch watch;
  watch.interruptWhen = [](pid_t pid) {
    for (const testing::ProcessInfo& process : testing::descendantsOf(pid)) {
      if (process.name == "rsync" && process.commandLine.find("c_slow.bin") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  const TerminalRun run =
      runOnTerminal({scratch / "tree", scratch / "copy", "-c", "1"}, env, watch);
  const std::string& screen = run.screen;
  EXPECT_EQ(run.status, 130) << screen;

  const std::string stopLine =
      "[error] > stopping on a signal, ending the running transfers (SIGINT)\n";
  const size_t stop = screen.find(stopLine);
  ASSERT_NE(stop, std::string::npos) << screen;
  EXPECT_EQ(screen.find(stopLine, stop + 1), std::string::npos) << "one stop line";
  // At the start of a line, over whatever part of a bar line was left on it.
  EXPECT_EQ(screen.substr(0, stop).substr(stop >= 4 ? stop - 4 : 0), "\r\x1b[K") << screen;
  const std::string after = screen.substr(stop + stopLine.size());
  EXPECT_FALSE(std::regex_search(after, std::regex("\x1b\\[[0-9]+A")))
      << "moved up after the stop\n"
      << after;

  // The last frame below the stop line: the two files done, the slow one as it stood.
  const size_t summary = after.find("[info] > transferred 2 files, ");
  ASSERT_NE(summary, std::string::npos) << after;
  const std::string lastFrame = after.substr(0, summary);
  EXPECT_NE(lastFrame.find("c_slow.bin"), std::string::npos) << lastFrame;
  EXPECT_NE(lastFrame.find("2 / 3"), std::string::npos) << lastFrame;
  EXPECT_EQ(after.find('\n', summary), after.size() - 1) << "the summary comes last\n" << after;
  EXPECT_EQ(screen.find("dravel finished"), std::string::npos) << screen;
  EXPECT_EQ(testing::readFile(scratch / "copy/tree/b.txt"), "second\n");
}

}  // namespace
}  // namespace dravel
