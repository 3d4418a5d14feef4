// Ctrl-C (SIGINT to the whole process group), and SIGTERM, SIGHUP or SIGQUIT to dravel alone
// while transfers run:
// dravel ends every running transfer and exits with 128 + the signal, and no rsync or
// sshpass it started is left running.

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

struct SignalCase {
  std::string title;
  int signal;
  bool wholeGroup;  // as a terminal sends Ctrl-C
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.title; }

class SignalDuringTransfers : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalDuringTransfers, EndsEveryTransferAndExitsWith128PlusTheSignal) {
  // The real sshpass and rsync, held to 50 kB/s on bytes that do not compress: the transfers
  // are still at work when the signal comes, on a fast machine as on a loaded one.
  FakeSshpass fake;
  const ScratchDir& scratch = fake.scratch();
  for (int i = 0; i < 24; ++i) {
    const std::string name = "file_" + std::to_string(100 + i);
    writeFile(scratch / ("tree/" + name), randomBytes(256 << 10, static_cast<unsigned>(i)));
    fake.scenario(name, kSlowTransfer);
  }
  fake.scenario("folders", kRealTransfer);
  BackgroundRun run({dravelBinary(), scratch / "tree", scratch / "copy", "-c", "4"},
                    fake.environment());

  const ProcessInfo rsync = run.waitForDescendant("rsync", "file_", seconds(60));
  ASSERT_NE(rsync.pid, 0) << "no transfer started\n" << run.out();
  // Let a few transfers be under way at once.
  std::this_thread::sleep_for(milliseconds(400));
  const pid_t target = GetParam().wholeGroup ? -run.pid() : run.pid();
  ASSERT_EQ(::kill(target, GetParam().signal), 0);

  const int status = run.wait(seconds(60));
  ASSERT_NE(status, -1) << "dravel did not end after the signal\n" << run.out();
  EXPECT_EQ(status, 128 + GetParam().signal) << run.out();
  const std::vector<ProcessInfo> left = run.leftBehind(milliseconds(2000));
  EXPECT_TRUE(left.empty()) << "still running:\n" << describe(left);

  bool sawSshpass = false;
  for (const ProcessInfo& process : run.seen())
    sawSshpass = sawSshpass || process.name == "sshpass";
  EXPECT_TRUE(sawSshpass);
  const std::string out = run.out();
  EXPECT_EQ(out.find("dravel finished"), std::string::npos) << out;
  EXPECT_NE(out.find("[error] > stopping on a signal, ending the running transfers"),
            std::string::npos)
      << out;
  for (const std::string& line : lines(out)) EXPECT_TRUE(line.starts_with("[")) << line;
  EXPECT_EQ(run.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringTransfers,
                         ::testing::Values(SignalCase{"CtrlC", SIGINT, true},
                                           SignalCase{"Term", SIGTERM, false},
                                           SignalCase{"Hangup", SIGHUP, false},
                                           SignalCase{"Quit", SIGQUIT, false}),
                         [](const auto& info) { return info.param.title; });

}  // namespace
}  // namespace dravel::testing

namespace dravel::testing {
namespace {

// rsync's own processes of a local copy (its receiver and generator, which it forks and which
// are no children of dravel) are gone the moment dravel has exited after SIGTERM or Ctrl-C: a
// disk can be unmounted right after the stop.
class SignalDuringALargeLocalCopy : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalDuringALargeLocalCopy, LeavesNoRsyncProcessBehindAtTheExit) {
  ScratchDir scratch;
  writeFile(scratch / "tree/.keep", "");
  for (const char* name : {"a.bin", "b.bin"}) {
    const CommandResult made = runCommand({"sh", "-c", "head -c 400000000 /dev/urandom > \"$0\"",
                                           scratch / ("tree/" + std::string(name))});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  BackgroundRun run({dravelBinary(), scratch / "tree", scratch / "copy", "-c", "2"});
  ASSERT_NE(run.waitForDescendant("rsync", "b.bin", seconds(60)).pid, 0) << run.out();
  // rsync forks its receiver at once; let both copies be under way.
  std::this_thread::sleep_for(milliseconds(200));
  ASSERT_EQ(::kill(GetParam().wholeGroup ? -run.pid() : run.pid(), GetParam().signal), 0);

  const int status = run.wait(seconds(60));
  ASSERT_NE(status, -1) << "dravel did not end after the signal\n" << run.out();
  const std::vector<ProcessInfo> left = run.leftBehind(milliseconds(0));
  EXPECT_TRUE(left.empty()) << "still running when dravel had exited:\n" << describe(left);
  EXPECT_EQ(status, 128 + GetParam().signal) << run.out();
  size_t rsyncs = 0;
  for (const ProcessInfo& process : run.seen()) rsyncs += process.name == "rsync" ? 1 : 0;
  // Each copy's rsync and what it forked.
  EXPECT_GE(rsyncs, 4u) << describe(run.seen());
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringALargeLocalCopy,
                         ::testing::Values(SignalCase{"Term", SIGTERM, false},
                                           SignalCase{"CtrlC", SIGINT, true}),
                         [](const auto& info) { return info.param.title; });

}  // namespace
}  // namespace dravel::testing
