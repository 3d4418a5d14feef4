// Job control under an interactive shell on a pseudo-terminal: the transfers run in process
// groups of their own, so Ctrl-Z reaches dravel alone, which stops them with itself; `fg`
// continues dravel, which lets them go on, and the run finishes as usual.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "faults/background_run.h"
#include "support/command.h"
#include "support/fake_sshpass.h"
#include "support/interactive_shell.h"

namespace dravel::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct ResumeCase {
  std::string name;
  std::string command;  // what the user types after Ctrl-Z
  bool foreground;      // the run ends in the foreground, so that $? is its status
};

void PrintTo(const ResumeCase& c, std::ostream* out) { *out << c.name; }

class JobControl : public ::testing::TestWithParam<ResumeCase> {};

TEST_P(JobControl, CtrlZStopsTheTransfersWithDravelAndTheJobGoesOn) {
  FakeSshpass fake;
  const ScratchDir& scratch = fake.scratch();
  // A few seconds each at 50 kB/s, so that both are at work when Ctrl-Z comes.
  writeFile(scratch / "tree/a_slow.bin", randomBytes(200 << 10, 3));
  writeFile(scratch / "tree/b_slow.bin", randomBytes(200 << 10, 4));
  fake.scenario("a_slow.bin", kSlowTransfer);
  fake.scenario("b_slow.bin", kSlowTransfer);
  std::vector<std::string> env = fake.environment();
  env.emplace_back("TERM=dumb");
  env.emplace_back("PS1=$ ");
  env.emplace_back("HISTFILE=/dev/null");
  InteractiveShell shell(env);
  shell.type("'" + dravelBinary() + "' '" + (scratch / "tree") + "' '" + (scratch / "copy") +
             "' -c 2\n");

  std::vector<ProcessInfo> processes;
  const bool started = waitFor(
      [&] {
        // Both transfers at work: an rsync for each file.
        processes = runProcessesBelow(shell.pid());
        bool a = false;
        bool b = false;
        for (const ProcessInfo& process : processes) {
          if (process.name != "rsync") continue;
          a = a || process.commandLine.find("a_slow.bin") != std::string::npos;
          b = b || process.commandLine.find("b_slow.bin") != std::string::npos;
        }
        return a && b;
      },
      seconds(60));
  ASSERT_TRUE(started) << shell.screen();

  shell.type("\x1a");  // Ctrl-Z
  ASSERT_TRUE(
      waitFor([&] { return allInState(runProcessesBelow(shell.pid()), true); }, seconds(30)))
      << describe(runProcessesBelow(shell.pid())) << shell.screen();
  // Stopped for a while, the transfers stay stopped.
  std::this_thread::sleep_for(milliseconds(500));
  processes = runProcessesBelow(shell.pid());
  EXPECT_TRUE(allInState(processes, true)) << describe(processes);
  EXPECT_GE(processes.size(), 5u) << describe(processes);  // dravel, 2 sshpass, 2+ rsync

  shell.type(GetParam().command + "\n");
  EXPECT_TRUE(
      waitFor([&] { return allInState(runProcessesBelow(shell.pid()), false); }, seconds(30)))
      << describe(runProcessesBelow(shell.pid())) << shell.screen();
  // The run finishes as usual: its exit status as the shell saw it.
  ASSERT_TRUE(waitFor([&] { return runProcessesBelow(shell.pid()).empty(); }, seconds(120)))
      << shell.screen();
  shell.type("echo \"status-$?\"; exit\n");
  EXPECT_NE(shell.waitForExit(seconds(30)), -1) << shell.screen();
  if (GetParam().foreground) {
    EXPECT_NE(shell.screen().find("status-0"), std::string::npos) << shell.screen();
  }
  EXPECT_NE(shell.screen().find("transferred 2 files"), std::string::npos) << shell.screen();
  EXPECT_EQ(treeOf(scratch / "copy/tree"), treeOf(scratch / "tree"));
}

// A job that no shell could continue (its process group is orphaned: dravel started with
// setsid, its parent in another session) is not stopped by SIGTSTP, as the kernel would not
// stop a process there: the run goes on to its end.
TEST(JobControlWithoutAShell, SigtstpDoesNotStopAnOrphanedRun) {
  FakeSshpass fake;
  const ScratchDir& scratch = fake.scratch();
  writeFile(scratch / "tree/a_slow.bin", randomBytes(150 << 10, 5));
  fake.scenario("a_slow.bin", kSlowTransfer);
  BackgroundRun run({"setsid", "-w", dravelBinary(), scratch / "tree", scratch / "copy"},
                    fake.environment());
  ASSERT_NE(run.waitForDescendant("rsync", "a_slow.bin", seconds(60)).pid, 0) << run.out();
  pid_t dravel = 0;
  for (const ProcessInfo& process : descendantsOf(run.pid())) {
    if (process.name == "dravel") dravel = process.pid;
  }
  ASSERT_NE(dravel, 0);
  ASSERT_EQ(::kill(dravel, SIGTSTP), 0);
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_NE(stateOf(dravel), 'T');
  const int status = run.wait(seconds(120));
  ASSERT_NE(status, -1) << "the run did not go on\n" << run.out();
  EXPECT_EQ(status, 0) << run.out();
  EXPECT_EQ(treeOf(scratch / "copy/tree"), treeOf(scratch / "tree"));
}

INSTANTIATE_TEST_SUITE_P(Resume, JobControl,
                         ::testing::Values(ResumeCase{"Fg", "fg", true},
                                           ResumeCase{"Bg", "bg", false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace dravel::testing
