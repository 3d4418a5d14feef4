// A remote run killed with SIGKILL in the middle of its transfers (the out-of-memory killer,
// `timeout -s KILL`, a crash): no handler of dravel's runs, and still nothing of the run
// outlives it by more than a few seconds, on either side: its shared connections, its
// transfers' sshpass, rsync and ssh, and the server's sessions with their `rsync --server`. Its
// private folder stays, until the next run removes it.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "faults/background_run.h"
#include "support/command.h"
#include "support/interactive_shell.h"
#include "support/ssh_lab.h"

namespace dravel::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kFiles = 8;

// The lab's sshd: the child of this test whose command line names the lab's config.
pid_t labServer(const SshLab& lab) {
  for (const ProcessInfo& process : descendantsOf(::getpid())) {
    if (process.name == "sshd" &&
        process.commandLine.find(lab.scratch() / "sshd_config") != std::string::npos) {
      return process.pid;
    }
  }
  return 0;
}

size_t countNamed(const std::vector<ProcessInfo>& processes, const std::string& name,
                  const std::string& holding) {
  size_t count = 0;
  for (const ProcessInfo& process : processes) {
    if (process.name == name && process.commandLine.find(holding) != std::string::npos) ++count;
  }
  return count;
}

TEST(KilledRun, NothingOfTheRunOutlivesItOnEitherSide) {
  SshLab lab;
  const pid_t server = labServer(lab);
  ASSERT_NE(server, 0);
  // The real sshpass, with each transfer's rsync held to 50 kB/s: a file of 2 MiB that does not
  // compress takes 40 s, so that all of them are mid-transfer when the kill comes, and no more
  // than a moment's bytes wait in the buffers of the link.
  writeFile(lab.scratch() / "slow/sshpass",
            "#!/bin/bash\n"
            "if [ \"$3\" = rsync ]; then exec /usr/bin/sshpass \"${@:1:3}\" --bwlimit=50 "
            "\"${@:4}\"; fi\n"
            "exec /usr/bin/sshpass \"$@\"\n");
  std::filesystem::permissions(lab.scratch() / "slow/sshpass", std::filesystem::perms::owner_all);
  const std::string source = lab.scratch() / "source";
  for (int i = 0; i < kFiles; ++i) {
    writeFile(source + "/f" + std::to_string(i), randomBytes(2 << 20, static_cast<unsigned>(i)));
  }
  std::filesystem::create_directories(lab.scratch() / "tmp");
  const char* path = std::getenv("PATH");
  const std::vector<std::string> env = {"PATH=" + (lab.scratch() / "slow") + ":" + lab.binDir() +
                                            ":" + (path != nullptr ? path : "/usr/bin:/bin"),
                                        "TMPDIR=" + (lab.scratch() / "tmp")};
  const std::string target = std::string(SshLab::kHost) + ":" + (lab.scratch() / "remote");
  BackgroundRun run({dravelBinary(), source, target, "-c", std::to_string(kFiles)}, env);

  // Every file on its way: a transfer's rsync on this side, a receiving rsync (two processes)
  // on the server's, and every slot's shared connection.
  std::vector<ProcessInfo> ours;
  std::vector<ProcessInfo> sessions;
  ASSERT_TRUE(waitFor(
      [&] {
        ours = descendantsOf(run.pid());
        sessions = descendantsOf(server);
        return countNamed(ours, "rsync", target) == kFiles &&
               countNamed(ours, "ssh", " -M ") == kFiles &&
               countNamed(sessions, "rsync", "--server") >= kFiles;
      },
      seconds(60)))
      << describe(ours) << describe(sessions) << run.out();
  // The watcher of the run records what runs every few ms: let it see this moment too.
  run.waitForDescendant("rsync", target, milliseconds(100));

  ASSERT_EQ(::kill(run.pid(), SIGKILL), 0);
  EXPECT_EQ(run.wait(seconds(10)), 128 + SIGKILL);
  const std::vector<ProcessInfo> left = run.leftBehind(seconds(5));
  EXPECT_TRUE(left.empty()) << describe(left);
  EXPECT_TRUE(waitFor([&] { return descendantsOf(server).empty(); }, seconds(5)))
      << describe(descendantsOf(server));
  // Seen before the kill: the run's shared connections and its transfers' processes, and the
  // server's side of each.
  EXPECT_GE(countNamed(run.seen(), "sshpass", ""), 2u * kFiles);
  // A login's own process: "sshd" up to OpenSSH 9.7, "sshd-session" from 9.8 on (Debian 13).
  EXPECT_GE(countNamed(sessions, "sshd", "") + countNamed(sessions, "sshd-session", ""), 1u);

  // The killed run could not remove its private folder; the next run does, and leaves none.
  const std::string tmp = lab.scratch() / "tmp";
  EXPECT_FALSE(std::filesystem::is_empty(tmp));
  writeFile(lab.scratch() / "next.txt", "next\n");
  const CommandResult next = runDravel({lab.scratch() / "next.txt", target}, env);
  EXPECT_EQ(next.status, 0) << next.out;
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

}  // namespace
}  // namespace dravel::testing
