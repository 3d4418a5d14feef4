// A terminal paused with Ctrl-S while the bars are live takes nothing more: every write to it
// waits. A signal still ends the run soon after its transfers, with its own status, and what
// the terminal did not take by then is dropped. The transfers are the real sshpass and rsync;
// the scripted sshpass only makes files talk.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/command.h"
#include "support/fake_sshpass.h"
#include "support/pty_run.h"

namespace dravel::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

TEST(PausedTerminal, SigtermEndsTheRunWhileTheTerminalTakesNothing) {
  FakeSshpass fake;
  const ScratchDir& scratch = fake.scratch();
  writeFile(scratch / "tree/a_slow.bin", randomBytes(4 << 20, 1));
  fake.scenario("a_slow.bin", kSlowTransfer);
  // Lines keep coming while the terminal is paused.
  for (const char* name : {"b1.txt", "b2.txt", "b3.txt"}) {
    writeFile(scratch / ("tree/" + std::string(name)), "talk\n");
    fake.scenario(name,
                  "sleep 1\necho \"a word from the peer on $name\" >&2\nusual_transfer \"$@\"\n");
  }

  std::atomic<bool> barsLive{false};
  steady_clock::time_point stoppedAt;
  TerminalWatch watch;
  watch.onOutput = [&](const std::string& screen) {
    if (screen.find("a_slow.bin") != std::string::npos) barsLive = true;
  };
  watch.pauseWhen = [&](pid_t) { return barsLive.load(); };
  watch.whilePaused = [&](pid_t pid) {
    // Frames and lines pile up unshown meanwhile.
    std::this_thread::sleep_for(milliseconds(1500));
    stoppedAt = steady_clock::now();
    EXPECT_EQ(::kill(pid, SIGTERM), 0);
  };
  // Bars are drawn for a terminal that names itself, whatever TERM the tests were started with.
  std::vector<std::string> env = fake.environment();
  env.emplace_back("TERM=xterm");
  const TerminalRun run =
      runOnTerminal({scratch / "tree", scratch / "copy", "-c", "4"}, env, watch);

  EXPECT_EQ(run.status, 128 + SIGTERM) << run.screen;
  // The children get SIGTERM and, 5 s later, SIGKILL; dravel waits at most 2 s more for the
  // terminal. The guard is generous: without an end, the run would wait for Ctrl-Q for ever.
  EXPECT_LT(steady_clock::now() - stoppedAt, seconds(30));
  EXPECT_EQ(run.screen.find("stopping on a signal"), std::string::npos) << run.screen;
}

}  // namespace
}  // namespace dravel::testing
