// A signal that dravel's caller ignored (`nohup dravel ...` ignores SIGHUP, a background job of
// a script SIGINT and SIGQUIT) is no reason to stop: the run goes on and finishes as usual.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "faults/background_run.h"
#include "support/command.h"
#include "support/fake_sshpass.h"

namespace dravel::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct IgnoredCase {
  std::string title;
  std::string trapName;
  int signal;
};

void PrintTo(const IgnoredCase& c, std::ostream* out) { *out << c.title; }

class IgnoredSignal : public ::testing::TestWithParam<IgnoredCase> {};

TEST_P(IgnoredSignal, LeavesTheRunGoingToItsEnd) {
  FakeSshpass fake;
  const ScratchDir& scratch = fake.scratch();
  // A few seconds at 50 kB/s: the signals come while the real rsync is at work.
  writeFile(scratch / "tree/a_slow.bin", randomBytes(150 << 10, 7));
  writeFile(scratch / "tree/b.txt", "quick\n");
  fake.scenario("a_slow.bin", kSlowTransfer);
  fake.scenario("b.txt", kRealTransfer);
  // The shell ignores the signal and execs dravel, which inherits the ignored disposition.
  BackgroundRun run({"sh", "-c", "trap '' " + GetParam().trapName + "; exec \"$0\" \"$@\"",
                     dravelBinary(), scratch / "tree", scratch / "copy", "-c", "2"},
                    fake.environment());
  ASSERT_NE(run.waitForDescendant("rsync", "a_slow.bin", seconds(60)).pid, 0) << run.out();
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(::kill(run.pid(), GetParam().signal), 0);
    std::this_thread::sleep_for(milliseconds(200));
  }

  const int status = run.wait(seconds(120));
  ASSERT_NE(status, -1) << "dravel did not finish\n" << run.out();
  EXPECT_EQ(status, 0) << run.out();
  EXPECT_EQ(run.out().find("stopping"), std::string::npos) << run.out();
  EXPECT_NE(run.out().find("[info] > transferred 2 files"), std::string::npos) << run.out();
  EXPECT_NE(run.out().find("[info] > dravel finished - exiting..."), std::string::npos);
  EXPECT_EQ(treeOf(scratch / "copy/tree"), treeOf(scratch / "tree"));
  EXPECT_EQ(run.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, IgnoredSignal,
                         ::testing::Values(IgnoredCase{"Hangup", "HUP", SIGHUP},
                                           IgnoredCase{"Interrupt", "INT", SIGINT},
                                           IgnoredCase{"Quit", "QUIT", SIGQUIT}),
                         [](const auto& info) { return info.param.title; });

}  // namespace
}  // namespace dravel::testing
