// Job control under an interactive shell on a pseudo-terminal: the transfers run in process
// groups of their own, so Ctrl-Z reaches dravel alone, which stops them with itself; `fg`
// continues dravel, which lets them go on, and the run finishes as usual.

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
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

// A file of `size` random bytes in the tree, which the fake sshpass copies at 50 kB/s.
void addSlowFile(FakeSshpass& fake, const std::string& name, size_t size, unsigned seed) {
  writeFile(fake.scratch() / ("tree/" + name), randomBytes(size, seed));
  fake.scenario(name, kSlowTransfer);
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
  addSlowFile(fake, "a_slow.bin", 200 << 10, 3);
  addSlowFile(fake, "b_slow.bin", 200 << 10, 4);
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

// Ctrl-Z while transfers start all the time, under a stand-in sshpass that waits a moment
// before the real one forks its rsync into a session of its own: each time the job stops,
// every process of the run is stopped (none started just before the stop, or forked just as
// dravel looked at the process table, goes on copying), and stays so until `fg`. Each rsync is
// held to 100 kB/s, so that one that slipped through would still be at work when it is looked
// for.
TEST(JobControlWhileTransfersStart, EveryProcessOfTheRunStopsEachTime) {
  ScratchDir scratch;
  writeFile(scratch / "bin/sshpass",
            "#!/bin/bash\nsleep 0.05\nexec /usr/bin/sshpass \"${@:1:3}\" --bwlimit=100 "
            "\"${@:4}\"\n");
  std::filesystem::permissions(scratch / "bin/sshpass", std::filesystem::perms::owner_all);
  constexpr int kFiles = 200;
  for (int i = 0; i < kFiles; ++i) {
    writeFile(scratch / ("tree/d" + std::to_string(i % 10) + "/f" + std::to_string(i)),
              randomBytes(60000, static_cast<unsigned>(i)));
  }
  const char* path = std::getenv("PATH");
  InteractiveShell shell(
      {"PATH=" + (scratch / "bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin"), "TERM=dumb",
       "PS1=$ ", "HISTFILE=/dev/null"});
  shell.type("'" + dravelBinary() + "' '" + (scratch / "tree") + "' '" + (scratch / "copy") +
             "' -c 12\n");
  ASSERT_TRUE(waitFor(
      [&] {
        for (const ProcessInfo& process : descendantsOf(shell.pid())) {
          if (process.name == "rsync") return true;
        }
        return false;
      },
      seconds(60)))
      << shell.screen();

  for (int round = 0; round < 12; ++round) {
    std::this_thread::sleep_for(milliseconds(150 + 40 * round));
    if (runProcessesBelow(shell.pid()).empty()) break;  // the run is done
    shell.type("\x1a");                                 // Ctrl-Z
    // dravel stops last, once its transfers have.
    ASSERT_TRUE(waitFor(
        [&] {
          for (const ProcessInfo& process : descendantsOf(shell.pid())) {
            if (process.name == "dravel") return stateOf(process.pid) == 'T';
          }
          return false;
        },
        seconds(30)))
        << "round " << round << "\n"
        << describe(descendantsOf(shell.pid())) << shell.screen();
    // At once, before a process that slipped through could end, and a moment later.
    for (const milliseconds pause : {milliseconds(0), milliseconds(200)}) {
      std::this_thread::sleep_for(pause);
      const std::vector<ProcessInfo> processes = descendantsOf(shell.pid());
      ASSERT_TRUE(allInState(processes, true)) << "round " << round << "\n" << describe(processes);
    }
    shell.type("fg\n");
  }
  ASSERT_TRUE(waitFor([&] { return runProcessesBelow(shell.pid()).empty(); }, seconds(180)))
      << shell.screen();
  shell.type("echo \"status-$?\"; exit\n");
  EXPECT_NE(shell.waitForExit(seconds(30)), -1) << shell.screen();
  EXPECT_NE(shell.screen().find("status-0"), std::string::npos) << shell.screen();
  EXPECT_NE(shell.screen().find("transferred " + std::to_string(kFiles) + " files"),
            std::string::npos)
      << shell.screen();
}

// A job that no shell could continue (its process group is orphaned: dravel started with
// setsid, its parent in another session) is not stopped by SIGTSTP, as the kernel would not
// stop a process there: the run goes on to its end.
TEST(JobControlWithoutAShell, SigtstpDoesNotStopAnOrphanedRun) {
  FakeSshpass fake;
  const ScratchDir& scratch = fake.scratch();
  addSlowFile(fake, "a_slow.bin", 150 << 10, 5);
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

// dravel in the foreground of a pseudo-terminal of its own, in a session whose leader is its
// parent and only waits for it, as an interactive shell would: its process group is not
// orphaned, so job control applies, and the test sends the signals a terminal and a shell send.
class ForegroundSession {
 public:
  ForegroundSession(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int slave = -1;
    EXPECT_EQ(::openpty(&master_, &slave, nullptr, nullptr, nullptr), 0);
    ExecVectors exec(argv, env);
    leader_ = ::fork();
    if (leader_ == 0) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      for (int fd = 0; fd < 3; ++fd) ::dup2(slave, fd);
      ::close(master_);
      ::close(slave);
      // The leader hands the terminal to dravel's group from the background.
      ::signal(SIGTTOU, SIG_IGN);
      int handed[2];
      if (::pipe(handed) != 0) ::_exit(126);
      const pid_t child = ::fork();
      if (child == 0) {
        ::setpgid(0, 0);
        ::close(handed[1]);
        char byte = 0;
        // Starts once its group is the terminal's foreground group.
        while (::read(handed[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::signal(SIGTTOU, SIG_DFL);
        ::execve(exec.argv()[0], exec.argv(), exec.envp());
        ::_exit(127);
      }
      ::setpgid(child, child);
      ::tcsetpgrp(STDIN_FILENO, child);
      ::close(handed[0]);
      ::close(handed[1]);
      int status = 0;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    ::close(slave);
    reader_ = std::thread([this] { drain(); });
  }
  ~ForegroundSession() {
    if (leader_ > 0) {
      for (const ProcessInfo& process : runProcessesBelow(leader_)) ::kill(process.pid, SIGKILL);
      ::kill(leader_, SIGKILL);
      ::waitpid(leader_, nullptr, 0);
    }
    stop_ = true;
    reader_.join();
    ::close(master_);
  }
  ForegroundSession(const ForegroundSession&) = delete;
  ForegroundSession& operator=(const ForegroundSession&) = delete;

  pid_t leader() const { return leader_; }
  // The leader's status, which is dravel's; -1 when it did not end within `timeout`.
  int wait(std::chrono::steady_clock::duration timeout) {
    int status = 0;
    if (!waitFor([&] { return ::waitpid(leader_, &status, WNOHANG) == leader_; }, timeout)) {
      return -1;
    }
    leader_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // Reads the terminal, so that no write to it waits; what is shown does not matter here.
  void drain() {
    while (!stop_) {
      pollfd ready{master_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      char buffer[4096];
      if (::read(master_, buffer, sizeof buffer) < 0 && errno != EINTR) {
        std::this_thread::sleep_for(milliseconds(20));
      }
    }
  }

  int master_ = -1;
  pid_t leader_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// Runs this thread and every thread of `pid` on one CPU, this thread at a real-time priority,
// while it lives: signals sent from here then all arrive before any thread of `pid` runs.
class AheadOf {
 public:
  explicit AheadOf(pid_t pid) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(::sched_getcpu(), &one);
    ::sched_getaffinity(0, sizeof saved_, &saved_);
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
      const pid_t thread = std::stoi(task.path().filename());
      threads_.push_back(thread);
      if (::sched_setaffinity(thread, sizeof one, &one) != 0) return;
    }
    if (::sched_setaffinity(0, sizeof one, &one) != 0) return;
    const sched_param realTime{1};
    ahead_ = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &realTime) == 0;
  }
  ~AheadOf() {
    const sched_param normal{0};
    ::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &normal);
    ::sched_setaffinity(0, sizeof saved_, &saved_);
    for (const pid_t thread : threads_) ::sched_setaffinity(thread, sizeof saved_, &saved_);
  }
  AheadOf(const AheadOf&) = delete;
  AheadOf& operator=(const AheadOf&) = delete;

  bool ahead() const { return ahead_; }

 private:
  cpu_set_t saved_{};
  std::vector<pid_t> threads_;
  bool ahead_ = false;
};

// A stop signal that comes after the continue but before dravel has taken it (here SIGTTOU,
// which a thread of dravel's that wrote from the background hands on late; in the foreground
// it stops nothing) makes the kernel throw the pending SIGCONT away. The transfers go on all
// the same, and the run finishes.
TEST(JobControlOrder, TransfersGoOnWhenAStopSignalFollowsTheContinue) {
  FakeSshpass fake;
  const ScratchDir& scratch = fake.scratch();
  addSlowFile(fake, "a_slow.bin", 150 << 10, 7);
  addSlowFile(fake, "b_slow.bin", 150 << 10, 8);
  std::vector<std::string> env = fake.environment();
  env.emplace_back("TERM=dumb");
  ForegroundSession session({dravelBinary(), scratch / "tree", scratch / "copy", "-c", "2"}, env);
  pid_t dravel = 0;
  ASSERT_TRUE(waitFor(
      [&] {
        int rsyncs = 0;
        for (const ProcessInfo& process : runProcessesBelow(session.leader())) {
          if (process.name == "dravel") dravel = process.pid;
          if (process.name == "rsync") ++rsyncs;
        }
        return dravel != 0 && rsyncs >= 2;
      },
      seconds(60)));

  ASSERT_EQ(::kill(-dravel, SIGTSTP), 0);  // as the terminal sends Ctrl-Z
  ASSERT_TRUE(
      waitFor([&] { return allInState(runProcessesBelow(session.leader()), true); }, seconds(30)))
      << describe(runProcessesBelow(session.leader()));
  {
    AheadOf ahead(dravel);
    if (!ahead.ahead()) GTEST_SKIP() << "no real-time priority here, so no order of signals";
    ::kill(-dravel, SIGCONT);  // as `fg` sends it
    ::kill(dravel, SIGTTOU);
  }
  EXPECT_TRUE(
      waitFor([&] { return allInState(runProcessesBelow(session.leader()), false); }, seconds(30)))
      << describe(runProcessesBelow(session.leader()));
  EXPECT_EQ(session.wait(seconds(120)), 0);
  EXPECT_TRUE(treeOf(scratch / "copy/tree") == treeOf(scratch / "tree"));
}

INSTANTIATE_TEST_SUITE_P(Resume, JobControl,
                         ::testing::Values(ResumeCase{"Fg", "fg", true},
                                           ResumeCase{"Bg", "bg", false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace dravel::testing
