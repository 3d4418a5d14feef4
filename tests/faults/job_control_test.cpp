// Job control under an interactive shell on a pseudo-terminal: the transfers run in process
// groups of their own, so Ctrl-Z reaches dravel alone, which stops them with itself; `fg`
// continues dravel, which lets them go on, and the run finishes as usual.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "faults/background_run.h"
#include "support/command.h"
#include "support/fake_sshpass.h"

namespace dravel::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The state letter of /proc/PID/stat; '?' when the process is gone.
char stateOf(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Waits up to `timeout` for `holds`; true when it came.
bool waitFor(const std::function<bool()>& holds, Clock::duration timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (holds()) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return holds();
}

// An interactive bash on a fresh pseudo-terminal that is its controlling terminal, with the
// terminal's own Ctrl-C and Ctrl-Z.
class InteractiveShell {
 public:
  explicit InteractiveShell(const std::vector<std::string>& env) {
    winsize size{};
    size.ws_col = 120;
    size.ws_row = 40;
    int slave = -1;
    EXPECT_EQ(::openpty(&master_, &slave, nullptr, nullptr, &size), 0);
    ExecVectors exec({"/bin/bash", "--norc", "--noprofile", "-i"}, env);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      for (int fd = 0; fd < 3; ++fd) ::dup2(slave, fd);
      ::close(master_);
      ::close(slave);
      ::execve(exec.argv()[0], exec.argv(), exec.envp());
      ::_exit(127);
    }
    ::close(slave);
    reader_ = std::thread([this] { readScreen(); });
  }
  ~InteractiveShell() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    ::close(master_);
  }
  InteractiveShell(const InteractiveShell&) = delete;
  InteractiveShell& operator=(const InteractiveShell&) = delete;

  pid_t pid() const { return pid_; }
  void type(const std::string& keys) {
    EXPECT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  std::string screen() const {
    std::lock_guard lock(mutex_);
    return screen_;
  }
  // Waits for the shell to end on its own, then reaps it; its status, -1 when it did not end.
  int waitForExit(Clock::duration timeout) {
    int status = 0;
    const bool ended = waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
    if (!ended) return -1;
    pid_ = -1;
    // What the shell wrote last may still wait in the terminal: the screen is whole once the
    // reader has met the terminal's end (every writer gone), or after a generous wait.
    waitFor([&] { return readerDone_.load(); }, seconds(10));
    stop_ = true;
    reader_.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  void readScreen() {
    readScreenUntilTheEnd();
    readerDone_ = true;
  }
  void readScreenUntilTheEnd() {
    while (!stop_) {
      pollfd ready{master_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(master_, buffer, sizeof buffer);
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        break;  // EIO: every writer has closed the terminal
      }
      std::lock_guard lock(mutex_);
      screen_.append(buffer, static_cast<size_t>(got));
    }
  }

  int master_ = -1;
  pid_t pid_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> readerDone_{false};  // the terminal has reached its end
  mutable std::mutex mutex_;
  std::string screen_;  // guarded by mutex_
  std::thread reader_;
};

// The processes of the run below the shell: dravel and its transfers.
std::vector<ProcessInfo> runProcesses(pid_t shell) {
  std::vector<ProcessInfo> found;
  for (const ProcessInfo& process : descendantsOf(shell)) {
    if (process.name == "dravel" || process.name == "rsync" || process.name == "sshpass") {
      found.push_back(process);
    }
  }
  return found;
}

bool allInState(const std::vector<ProcessInfo>& processes, bool stopped) {
  for (const ProcessInfo& process : processes) {
    const char state = stateOf(process.pid);
    if (state == '?' || state == 'Z') continue;
    if ((state == 'T') != stopped) return false;
  }
  return true;
}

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
        processes = runProcesses(shell.pid());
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
  ASSERT_TRUE(waitFor([&] { return allInState(runProcesses(shell.pid()), true); }, seconds(30)))
      << describe(runProcesses(shell.pid())) << shell.screen();
  // Stopped for a while, the transfers stay stopped.
  std::this_thread::sleep_for(milliseconds(500));
  processes = runProcesses(shell.pid());
  EXPECT_TRUE(allInState(processes, true)) << describe(processes);
  EXPECT_GE(processes.size(), 5u) << describe(processes);  // dravel, 2 sshpass, 2+ rsync

  shell.type(GetParam().command + "\n");
  EXPECT_TRUE(waitFor([&] { return allInState(runProcesses(shell.pid()), false); }, seconds(30)))
      << describe(runProcesses(shell.pid())) << shell.screen();
  // The run finishes as usual: its exit status as the shell saw it.
  ASSERT_TRUE(waitFor([&] { return runProcesses(shell.pid()).empty(); }, seconds(120)))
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
