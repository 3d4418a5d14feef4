// How a run ends while transfers are at work: a fatal line, a stdout whose reader has gone, a
// signal. Each ends every running transfer, leaves no process behind and prints nothing after
// its own lines; a stopped run says what it copied. The running transfers are the real sshpass
// and rsync, slowed down; the scripted sshpass only decides when the other file fails.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "faults/background_run.h"
#include "support/command.h"
#include "support/fake_sshpass.h"

namespace dravel::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A scenario that waits until the test creates `flag`, then plays `then`.
std::string afterFlag(const std::string& flag, const std::string& then) {
  return "while [ ! -e '" + flag + "' ]; do sleep 0.02; done\n" + then;
}

TEST(RunEnding, FatalLineEndsTheOtherRunningTransfer) {
  FakeSshpass fake;
  const ScratchDir& scratch = fake.scratch();
  writeFile(scratch / "tree/a_slow.bin", randomBytes(4 << 20, 1));
  writeFile(scratch / "tree/b_broken.txt", "broken\n");
  fake.scenario("a_slow.bin", kSlowTransfer);
  fake.scenario("b_broken.txt", afterFlag(scratch / "fail-now",
                                          "echo 'rsync: the receiver broke' >&2\nstatus=12\n"));
  BackgroundRun run({dravelBinary(), scratch / "tree", scratch / "copy", "-c", "2"},
                    fake.environment());
  ASSERT_NE(run.waitForDescendant("rsync", "a_slow.bin", seconds(60)).pid, 0) << run.out();
  writeFile(scratch / "fail-now", "");

  const int status = run.wait(seconds(60));
  ASSERT_NE(status, -1) << "dravel did not end after its fatal line\n" << run.out();
  EXPECT_EQ(status, 1) << run.out();
  const std::vector<ProcessInfo> left = run.leftBehind(milliseconds(2000));
  EXPECT_TRUE(left.empty()) << "still running:\n" << describe(left);
  const std::vector<std::string> printed = lines(run.out());
  ASSERT_GE(printed.size(), 2U) << run.out();
  EXPECT_EQ(printed[printed.size() - 2], "[fatal] > rsync: the receiver broke") << run.out();
  EXPECT_EQ(printed.back(), "[fatal] > exiting...") << run.out();
  // The transfer ended by the fatal line says nothing, and neither does the signal path.
  EXPECT_EQ(run.out().find("a_slow.bin"), std::string::npos) << run.out();
  EXPECT_EQ(run.out().find("stopping"), std::string::npos) << run.out();
  EXPECT_NE(readFile(scratch / "copy/tree/a_slow.bin"), readFile(scratch / "tree/a_slow.bin"));
  EXPECT_EQ(run.err(), "");
}

TEST(RunEnding, StdoutClosedByItsReaderEndsTheRunWith141) {
  FakeSshpass fake;
  const ScratchDir& scratch = fake.scratch();
  writeFile(scratch / "tree/a_slow.bin", randomBytes(4 << 20, 1));
  writeFile(scratch / "tree/b_failing.txt", "failing\n");
  fake.scenario("a_slow.bin", kSlowTransfer);
  // A failure without a word: dravel writes a warning line, the first after the close.
  fake.scenario("b_failing.txt", afterFlag(scratch / "fail-now", "status=1\n"));
  BackgroundRun run({dravelBinary(), scratch / "tree", scratch / "copy", "-c", "2"},
                    fake.environment(), StdoutTo::kPipe);
  EXPECT_EQ(run.readLine(seconds(60)), "[info] > starting dravel...\n");
  ASSERT_NE(run.waitForDescendant("rsync", "a_slow.bin", seconds(60)).pid, 0) << run.out();
  run.closeStdout();
  writeFile(scratch / "fail-now", "");

  const int status = run.wait(seconds(60));
  ASSERT_NE(status, -1) << "dravel did not end on the broken pipe\n" << run.out();
  EXPECT_EQ(status, 141);
  const std::vector<ProcessInfo> left = run.leftBehind(milliseconds(2000));
  EXPECT_TRUE(left.empty()) << "still running:\n" << describe(left);
  EXPECT_EQ(run.err(), "");
}

struct StopCase {
  std::string title;
  int signal;
  bool wholeGroup;  // as a terminal sends Ctrl-C
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.title; }

class StoppedRun : public ::testing::TestWithParam<StopCase> {};

TEST_P(StoppedRun, SaysWhatItCopiedThroughAPipe) {
  FakeSshpass fake;
  const ScratchDir& scratch = fake.scratch();
  writeFile(scratch / "tree/a.txt", "first\n");
  writeFile(scratch / "tree/b.txt", "second\n");
  writeFile(scratch / "tree/c_slow.bin", randomBytes(4 << 20, 1));
  fake.scenario("a.txt", kRealTransfer);
  fake.scenario("b.txt", kRealTransfer);
  fake.scenario("c_slow.bin", kSlowTransfer);
  // One at a time: once the slow file is at work, the other two are through.
  BackgroundRun run({dravelBinary(), scratch / "tree", scratch / "copy", "-c", "1"},
                    fake.environment(), StdoutTo::kPipe);
  ASSERT_NE(run.waitForDescendant("rsync", "c_slow.bin", seconds(60)).pid, 0) << run.out();
  ASSERT_EQ(::kill(GetParam().wholeGroup ? -run.pid() : run.pid(), GetParam().signal), 0);

  const std::string out = run.readToEnd(seconds(60));
  const int status = run.wait(seconds(60));
  ASSERT_NE(status, -1) << out;
  EXPECT_EQ(status, 128 + GetParam().signal) << out;
  const std::vector<ProcessInfo> left = run.leftBehind(milliseconds(2000));
  EXPECT_TRUE(left.empty()) << "still running:\n" << describe(left);
  const std::vector<std::string> printed = lines(out);
  ASSERT_GE(printed.size(), 2U) << out;
  EXPECT_EQ(
      printed[printed.size() - 2],
      "[error] > stopping on a signal, ending the running transfers (" + GetParam().title + ")")
      << out;
  EXPECT_TRUE(std::regex_match(
      printed.back(),
      std::regex(R"(\[info\] > transferred 2 files, \d+ bytes \(\d+\.\d\d bytes/sec\) \[\d+ms\])")))
      << out;
  EXPECT_EQ(out.find("dravel finished"), std::string::npos) << out;
  EXPECT_EQ(out.find("c_slow.bin"), std::string::npos) << "the stopped transfer spoke\n" << out;
  EXPECT_EQ(readFile(scratch / "copy/tree/b.txt"), "second\n");
  EXPECT_EQ(run.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, StoppedRun,
                         ::testing::Values(StopCase{"SIGINT", SIGINT, true},
                                           StopCase{"SIGTERM", SIGTERM, false}),
                         [](const auto& info) { return info.param.title.substr(3); });

TEST(RunEnding, StopDuringTheConnectionTestPrintsNoSummary) {
  FakeSshpass fake;
  const ScratchDir& scratch = fake.scratch();
  writeFile(scratch / "tree/a.txt", "first\n");
  // The connection test hangs until it is ended.
  fake.scenario("ssh", "exec sleep 60\n");
  BackgroundRun run({dravelBinary(), scratch / "tree", "nas:/backup"}, fake.environment());
  ASSERT_NE(run.waitForDescendant("sleep", "60", seconds(60)).pid, 0) << run.out();
  ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);

  const int status = run.wait(seconds(60));
  ASSERT_NE(status, -1) << run.out();
  EXPECT_EQ(status, 128 + SIGTERM) << run.out();
  EXPECT_EQ(run.out(),
            "[info] > starting dravel...\n"
            "[error] > stopping on a signal, ending the running transfers (SIGTERM)\n");
  EXPECT_TRUE(run.leftBehind(milliseconds(2000)).empty());
  EXPECT_EQ(run.err(), "");
}

}  // namespace
}  // namespace dravel::testing
