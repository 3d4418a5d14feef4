#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispositions.h"
#include "platform/process_table.h"
#include "support/command.h"
#include "support/interactive_shell.h"

namespace dravel::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::writeFile;

void makeExecutable(const std::string& path) {
  writeFile(path, "#!/bin/sh\n");
  fs::permissions(path, fs::perms::owner_all);
}

struct Finished {
  std::string out;
  std::string err;
  ExitStatus status;
};

// Runs `sh -c script` and collects both streams and how it ended.
Finished runShell(const std::string& script) {
  SpawnResult spawn = spawnProcess("sh", {"-c", script});
  EXPECT_FALSE(spawn.error) << spawn.error->text;
  Finished finished;
  std::thread reader([&] { finished.out = readToEnd(spawn.child.stdoutPipe.get()).bytes; });
  finished.err = readToEnd(spawn.child.stderrPipe.get()).bytes;
  reader.join();
  const WaitResult waited = waitForChild(spawn.child.pid);
  EXPECT_FALSE(waited.error);
  finished.status = waited.status;
  return finished;
}

TEST(FindProgram, LooksOnlyUnderAbsoluteEntries) {
  ScratchDir scratch;
  makeExecutable(scratch / "abs/tool");
  makeExecutable(scratch / "work/rel/tool");
  makeExecutable(scratch / "work/tool");
  writeFile(scratch / "plain/tool", "not executable");
  fs::create_directories(scratch / "dir/tool");
  const std::string abs = scratch / "abs";
  const std::string plain = scratch / "plain";
  const std::string dir = scratch / "dir";
  const fs::path before = fs::current_path();
  fs::current_path(scratch / "work");

  EXPECT_EQ(findProgram("tool", abs).path, abs + "/tool");
  EXPECT_EQ(findProgram("tool", plain + ":" + dir + ":" + abs).path, abs + "/tool");
  EXPECT_TRUE(findProgram("tool", "rel:" + abs).error);
  EXPECT_TRUE(findProgram("tool", ":" + abs).error);  // an empty entry is the current folder
  EXPECT_TRUE(findProgram("tool", abs + "::").path == abs + "/tool");
  EXPECT_TRUE(findProgram("tool", plain).error);
  EXPECT_TRUE(findProgram("missing", abs).error);
  EXPECT_TRUE(findProgram("tool", "").error);
  fs::current_path(before);
}

TEST(SpawnProcess, PassesArgumentsAsTheyAreAndReportsTheEnd) {
  const Finished echoed = runShell("printf '[%s]' \"$@\"; printf 'oops' >&2; exit 3");
  EXPECT_EQ(echoed.err, "oops");
  EXPECT_EQ(echoed.status.signaled, false);
  EXPECT_EQ(echoed.status.code, 3);
  EXPECT_EQ(describeExit(echoed.status), "exit status 3");

  SpawnResult spawn = spawnProcess("printf", {"[%s]", "a b", "", "$HOME", "-x", "*"});
  ASSERT_FALSE(spawn.error);
  const ReadAllResult out = readToEnd(spawn.child.stdoutPipe.get());
  EXPECT_EQ(out.bytes, "[a b][][$HOME][-x][*]");
  EXPECT_TRUE(waitForChild(spawn.child.pid).status.success());

  const Finished killed = runShell("kill -TERM $$");
  EXPECT_TRUE(killed.status.signaled);
  EXPECT_EQ(killed.status.code, SIGTERM);
  EXPECT_EQ(describeExit(killed.status), "killed by signal 15");
}

TEST(SpawnProcess, FailsForAMissingProgram) {
  const SpawnResult spawn = spawnProcess("dravel-no-such-program", {});
  ASSERT_TRUE(spawn.error);
  EXPECT_NE(spawn.error->text.find("dravel-no-such-program"), std::string::npos);
  EXPECT_EQ(runningChildren(), 0u);
}

// A program that is found but cannot run (its interpreter is missing): the exec's own error,
// from the thread that asks as from the spawner thread, and no child is left in the registry.
TEST(SpawnProcess, ReportsWhyTheProgramCouldNotRun) {
  ScratchDir scratch;
  writeFile(scratch / "bin/tool", "#!/no/such/interpreter\n");
  fs::permissions(scratch / "bin/tool", fs::perms::owner_all);
  const std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", (scratch / "bin:" + oldPath).c_str(), 1);
  const auto startTool = [] {
    const SpawnResult spawn = spawnProcess("tool", {});
    return (spawn.error ? spawn.error->text : "started") + "; " + std::to_string(runningChildren());
  };
  const std::string expected =
      "cannot start " + (scratch / "bin/tool") + ": No such file or directory; 0";
  // In a child first, whose thread starts it: the spawner, once started, serves the process.
  EXPECT_EQ(testing::runInChild([&] {
              const std::string verdict = startTool();
              (void)!::write(STDOUT_FILENO, verdict.data(), verdict.size());
            }).out,
            expected);
  ASSERT_TRUE(startSpawnerThread());
  EXPECT_EQ(startTool(), expected);
  ::setenv("PATH", oldPath.c_str(), 1);
}

// The spawner thread starts the children: one that a thread asked for runs on after that thread
// has ended, since the parent-death signal follows the thread that started the child.
TEST(SpawnProcess, AChildRunsOnAfterTheThreadThatAskedForIt) {
  ASSERT_TRUE(startSpawnerThread());
  pid_t pid = -1;
  std::thread([&] {
    SpawnResult spawn = spawnProcess("sleep", {"60"});
    pid = spawn.child.pid;
  }).join();
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string stat = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  ASSERT_NE(close, std::string::npos);
  EXPECT_NE(stat[close + 2], 'Z') << stat;
  EXPECT_EQ(signalRunningChildren(SIGKILL), 1u);
  EXPECT_TRUE(waitForChild(pid).status.signaled);
}

TEST(SpawnProcess, StartsTheChildClean) {
  // The parent blocks SIGINT in this thread and ignores SIGPIPE; the child must not inherit
  // either, and must see only its three standard descriptors, stdin being /dev/null.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigset_t previous;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previousPipe {};
  ::sigaction(SIGPIPE, &ignore, &previousPipe);
  const int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec

  const Finished finished = runShell(
      "grep -E '^Sig(Blk|Ign)' /proc/self/status; readlink /proc/self/fd/0; ls /proc/self/fd");

  ::close(leaked);
  ::sigaction(SIGPIPE, &previousPipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  EXPECT_NE(finished.out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << finished.out;
  const size_t ignoredAt = finished.out.find("SigIgn:\t");
  ASSERT_NE(ignoredAt, std::string::npos);
  const unsigned long long ignored =
      std::stoull(finished.out.substr(ignoredAt + 8, 16), nullptr, 16);
  for (const int signal : {SIGINT, SIGTERM, SIGPIPE}) {
    EXPECT_EQ(ignored & (1ULL << (signal - 1)), 0u) << "signal " << signal << " is ignored";
  }
  EXPECT_NE(finished.out.find("/dev/null\n"), std::string::npos);
  // ls itself opens one descriptor to read the folder.
  const std::vector<std::string> lines = testing::lines(finished.out);
  std::vector<std::string> fds(lines.end() - 4, lines.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3"})) << finished.out;
}

TEST(ReadChunk, ReadsWhatTheBufferHolds) {
  SpawnResult spawn = spawnProcess("head", {"-c", "5000", "/dev/zero"});
  ASSERT_FALSE(spawn.error);
  // 5000 bytes fit in the pipe: once head has ended, all of them wait there to be read.
  EXPECT_TRUE(waitForChild(spawn.child.pid).status.success());
  char small[700];
  ReadResult chunk = readChunk(spawn.child.stdoutPipe.get(), small);
  ASSERT_FALSE(chunk.error);
  EXPECT_EQ(chunk.count, sizeof small);
  char large[8192];
  chunk = readChunk(spawn.child.stdoutPipe.get(), large);
  ASSERT_FALSE(chunk.error);
  EXPECT_EQ(chunk.count, 5000u - sizeof small);
  chunk = readChunk(spawn.child.stdoutPipe.get(), large);
  EXPECT_FALSE(chunk.error);
  EXPECT_EQ(chunk.count, 0u);
}

TEST(Registry, SignalsEveryRunningChildAndForgetsReapedOnes) {
  EXPECT_EQ(runningChildren(), 0u);
  std::vector<SpawnResult> sleepers;
  for (int i = 0; i < 3; ++i) sleepers.push_back(spawnProcess("sleep", {"60"}));
  EXPECT_EQ(runningChildren(), 3u);
  EXPECT_EQ(signalRunningChildren(SIGTERM), 3u);
  for (SpawnResult& sleeper : sleepers) {
    const WaitResult waited = waitForChild(sleeper.child.pid);
    EXPECT_TRUE(waited.status.signaled);
    EXPECT_EQ(waited.status.code, SIGTERM);
  }
  EXPECT_EQ(runningChildren(), 0u);
  EXPECT_EQ(signalRunningChildren(SIGTERM), 0u);
}

// Children started from several threads at once: no pipe end may leak into a sibling, or a
// short child's stdout would stay open as long as a long-running sibling lives.
TEST(SpawnProcess, PipesNeverLeakIntoSiblings) {
  std::vector<std::thread> starters;
  std::vector<pid_t> sleepers(4);
  for (int i = 0; i < 4; ++i) {
    starters.emplace_back([&, i] {
      SpawnResult spawn = spawnProcess("sleep", {"60"});
      sleepers[i] = spawn.child.pid;
      spawn.child.stdoutPipe.release();  // kept open on purpose until the sleeper is reaped
      spawn.child.stderrPipe.release();
    });
  }
  std::vector<std::thread> quick;
  std::vector<std::string> outputs(8);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) {
    quick.emplace_back([&, i] { outputs[i] = runShell("echo " + std::to_string(i)).out; });
  }
  for (std::thread& thread : quick) thread.join();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  for (std::thread& thread : starters) thread.join();
  signalRunningChildren(SIGKILL);
  for (const pid_t pid : sleepers) waitForChild(pid);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(outputs[i], std::to_string(i) + "\n");
  EXPECT_LT(elapsed, std::chrono::seconds(30));
}

TEST(Registry, StartsNothingOnceTheRunIsStopping) {
  // In a child: the switch holds for the rest of the process.
  const testing::CommandResult result = testing::runInChild([] {
    stopStartingChildren();
    const SpawnResult spawn = spawnProcess("true", {});
    const std::string verdict = spawn.error ? spawn.error->text : "started";
    (void)!::write(STDOUT_FILENO, verdict.data(), verdict.size());
  });
  EXPECT_EQ(result.out, "the run is stopping");
}

// While the job is stopped no child starts: a spawn waits until the job goes on, or until the
// run stops, which ends the wait with the usual failure.
TEST(Registry, StartsNothingWhileTheJobIsStopped) {
  const testing::CommandResult result = testing::runInChild([] {
    std::string verdicts;
    for (const bool ending : {false, true}) {
      holdStartingChildren();
      std::atomic<bool> done{false};
      SpawnResult spawn;
      std::thread starter([&] {
        spawn = spawnProcess("true", {});
        done = true;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      verdicts += done ? "started while held; " : "waited; ";
      if (ending) {
        stopStartingChildren();
      } else {
        resumeStartingChildren();
      }
      starter.join();
      if (spawn.error) {
        verdicts += spawn.error->text + "; ";
      } else {
        verdicts += describeExit(waitForChild(spawn.child.pid).status) + "; ";
      }
    }
    (void)!::write(STDOUT_FILENO, verdicts.data(), verdicts.size());
  });
  EXPECT_EQ(result.out, "waited; exit status 0; waited; the run is stopping; ");
}

// Ends the children of one run and reports, one word each, how each of them ended.
TEST(Registry, EndingTheChildrenTermsThemKillsTheStubbornAndLeavesTheExited) {
  const testing::CommandResult result = testing::runInChild([] {
    SpawnResult sleeper = spawnProcess("sleep", {"60"});
    SpawnResult stubborn = spawnProcess("sh", {"-c", "trap '' TERM; echo ready; exec sleep 60"});
    // Only once the trap is set may the first SIGTERM come.
    char ready[6];
    (void)!::read(stubborn.child.stdoutPipe.get(), ready, sizeof ready);
    SpawnResult done = spawnProcess("true", {});
    // Exited, and left unreaped as a worker that is busy elsewhere would leave it.
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(done.child.pid), &info, WEXITED | WNOWAIT);
    // As an ending does: no child starts from here on, then the running ones end.
    stopStartingChildren();
    endRunningChildren();
    std::string verdicts;
    for (const SpawnResult* spawn : {&sleeper, &stubborn, &done}) {
      verdicts += describeExit(waitForChild(spawn->child.pid).status) + "; ";
    }
    verdicts += spawnProcess("true", {}).error ? "no new child" : "a new child";
    (void)!::write(STDOUT_FILENO, verdicts.data(), verdicts.size());
  });
  EXPECT_EQ(result.out, "killed by signal 15; killed by signal 9; exit status 0; no new child");
}

// The signals ignored in a child's status, from /proc/self/status of `sh`.
unsigned long long ignoredSignalsOfAChild() {
  const Finished finished = runShell("grep -E '^SigIgn' /proc/self/status");
  const size_t at = finished.out.find("SigIgn:\t");
  EXPECT_NE(at, std::string::npos) << finished.out;
  return at == std::string::npos ? 0 : std::stoull(finished.out.substr(at + 8, 16), nullptr, 16);
}

bool has(unsigned long long mask, int signal) { return (mask & (1ULL << (signal - 1))) != 0; }

// A caller that ignores SIGHUP, SIGINT and SIGQUIT (nohup, a script's background job) keeps
// them ignored in every child; SIGTERM and SIGPIPE get their defaults whatever was inherited.
TEST(SpawnProcess, KeepsTheSignalsTheCallerIgnored) {
  const testing::CommandResult result = testing::runInChild([] {
    for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) ::signal(signal, SIG_IGN);
    readStartDispositions();
    const unsigned long long ignored = ignoredSignalsOfAChild();
    std::string verdicts;
    for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) {
      verdicts += std::string(has(ignored, signal) ? "ignored " : "default ");
    }
    (void)!::write(STDOUT_FILENO, verdicts.data(), verdicts.size());
  });
  EXPECT_EQ(result.out, "ignored ignored ignored default default ");
}

TEST(Dispositions, NamesOnlyTheSignalsIgnoredAtStart) {
  const testing::CommandResult result = testing::runInChild([] {
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);  // never kept: the endings rely on it
    readStartDispositions();
    std::string verdicts;
    for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGTERM}) {
      verdicts += ignoredAtStart(signal) ? "1" : "0";
    }
    (void)!::write(STDOUT_FILENO, verdicts.data(), verdicts.size());
  });
  EXPECT_EQ(result.out, "10000");
}

// The state letter of /proc/PID/stat ('?' when the process is gone).
char stateOf(pid_t pid) {
  const std::string stat = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

bool runs(pid_t pid) {
  const char state = stateOf(pid);
  return state != '?' && state != 'Z' && state != 'X';
}

// A child whose shell leaves two sleepers behind: one in its process group, one that left it
// with setsid. Ending the run ends the child and the first, and leaves the second alone.
TEST(Registry, EndingTheChildrenEndsWhatTheyStartedInTheirGroupOnly) {
  const testing::CommandResult result = testing::runInChild([] {
    SpawnResult spawn = spawnProcess(
        "sh", {"-c", "sh -c 'sleep 60 & echo $!; setsid sleep 60 & echo $!; wait' & wait"});
    std::string pids;
    char buffer[64];
    while (testing::lines(pids).size() < 2) {
      const ReadResult chunk = readChunk(spawn.child.stdoutPipe.get(), buffer);
      if (chunk.error || chunk.count == 0) break;
      pids.append(buffer, chunk.count);
    }
    const std::vector<std::string> sleepers = testing::lines(pids);
    if (sleepers.size() < 2) return;
    const pid_t inGroup = std::stoi(sleepers[0]);
    const pid_t leftTheGroup = std::stoi(sleepers[1]);
    // Only once setsid has run has the sleeper left the group.
    for (int round = 0; round < 500 && ::getpgid(leftTheGroup) != leftTheGroup; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The child leads a group of its own.
    std::string verdicts = ::getpgid(spawn.child.pid) == spawn.child.pid ? "own group; " : "";
    std::thread reaper([&] { waitForChild(spawn.child.pid); });
    endRunningChildren();
    reaper.join();
    verdicts += std::string(runs(inGroup) ? "in-group runs; " : "in-group ended; ") +
                (runs(leftTheGroup) ? "setsid runs" : "setsid ended");
    ::kill(leftTheGroup, SIGKILL);
    (void)!::write(STDOUT_FILENO, verdicts.data(), verdicts.size());
  });
  EXPECT_EQ(result.out, "own group; in-group ended; setsid runs");
}

// Stopping the transfers stops the child and what it started in a session of its own (as
// sshpass starts rsync), and the transfers go on again with SIGCONT.
TEST(Registry, StoppingTheTransfersStopsEveryGroupOfThem) {
  SpawnResult spawn = spawnProcess("sh", {"-c", "setsid sleep 60 & echo $!; wait"});
  ASSERT_FALSE(spawn.error);
  std::string pid;
  char buffer[64];
  while (testing::lines(pid).empty()) {
    const ReadResult chunk = readChunk(spawn.child.stdoutPipe.get(), buffer);
    if (chunk.error || chunk.count == 0) break;
    pid.append(buffer, chunk.count);
  }
  ASSERT_EQ(testing::lines(pid).size(), 1u);
  const pid_t session = std::stoi(pid);
  for (int round = 0; round < 500 && ::getpgid(session) != session; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stopRunningChildGroups();
  for (const pid_t stopped : {spawn.child.pid, session}) {
    EXPECT_TRUE(testing::waitFor([&] { return stateOf(stopped) == 'T'; }, std::chrono::seconds(5)));
  }
  signalRunningChildGroups(SIGCONT);
  for (const pid_t going : {spawn.child.pid, session}) {
    EXPECT_TRUE(testing::waitFor([&] { return stateOf(going) != 'T'; }, std::chrono::seconds(5)));
  }
  ::kill(session, SIGKILL);
  signalChildGroups(spawn.child.pid, SIGKILL);
  EXPECT_FALSE(waitForChild(spawn.child.pid).error);
}

TEST(ProcessTable, FindsTheGroupsOfATransfer) {
  // The child's own children count with their groups, whatever they are (sshpass starts its
  // command in a session of its own); a process further down that left with setsid does not.
  SpawnResult spawn = spawnProcess(
      "sh", {"-c", "setsid sleep 60 & echo $!; sh -c 'setsid sleep 60 & echo $!; wait' & wait"});
  ASSERT_FALSE(spawn.error);
  std::string pids;
  char buffer[64];
  while (testing::lines(pids).size() < 2) {
    const ReadResult chunk = readChunk(spawn.child.stdoutPipe.get(), buffer);
    if (chunk.error || chunk.count == 0) break;
    pids.append(buffer, chunk.count);
  }
  const std::vector<std::string> sleepers = testing::lines(pids);
  ASSERT_EQ(sleepers.size(), 2u) << pids;
  const pid_t direct = std::stoi(sleepers[0]);
  const pid_t deeper = std::stoi(sleepers[1]);
  // setsid forks when it leads a group already; wait until both sleepers lead their own.
  for (int round = 0; round < 500 && (::getpgid(direct) != direct || ::getpgid(deeper) != deeper);
       ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::vector<ProcessEntry> table = listProcesses();
  const std::vector<pid_t> groups = childGroups(spawn.child.pid, table);
  EXPECT_NE(std::find(groups.begin(), groups.end(), spawn.child.pid), groups.end());
  EXPECT_NE(std::find(groups.begin(), groups.end(), direct), groups.end());
  EXPECT_EQ(std::find(groups.begin(), groups.end(), deeper), groups.end());
  EXPECT_TRUE(groupHasLivingMember(spawn.child.pid, table));
  ::kill(direct, SIGKILL);
  ::kill(deeper, SIGKILL);
  signalChildGroups(spawn.child.pid, SIGKILL);
  EXPECT_FALSE(waitForChild(spawn.child.pid).error);
}

struct OrphanCase {
  std::string name;
  std::vector<ProcessEntry> table;  // the group under test is 10, in session 1
  bool orphaned;
};

void PrintTo(const OrphanCase& c, std::ostream* out) { *out << c.name; }

class OrphanedGroup : public ::testing::TestWithParam<OrphanCase> {};

TEST_P(OrphanedGroup, HasNoParentInAnotherGroupOfItsSession) {
  EXPECT_EQ(groupIsOrphaned(10, GetParam().table), GetParam().orphaned);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OrphanedGroup,
    ::testing::Values(
        // pid, parent, group, session, living
        OrphanCase{"ShellInTheSameSession", {{5, 1, 5, 1, true}, {10, 5, 10, 1, true}}, false},
        OrphanCase{"ParentInAnotherSession", {{5, 1, 5, 2, true}, {10, 5, 10, 1, true}}, true},
        OrphanCase{"ParentInTheSameGroup",
                   {{10, 1, 10, 1, true}, {11, 10, 10, 1, true}, {1, 0, 1, 0, true}},
                   true},
        OrphanCase{"ParentGone", {{10, 4242, 10, 1, true}}, true},
        OrphanCase{"OneMemberWithAShellIsEnough",
                   {{5, 1, 5, 1, true}, {10, 1, 10, 1, true}, {11, 5, 10, 1, true}},
                   false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace dravel::platform
