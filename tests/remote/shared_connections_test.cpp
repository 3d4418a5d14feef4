// The run's own shared connections against the lab's real sshd: one login per slot, transfers
// as sessions over it, slot 0's login before those opened ahead, a master that cannot connect
// told apart, and nothing left once closed; and whole runs whose master (a scripted sshpass)
// closes its streams and stays.

#include "remote/shared_connections.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "faults/background_run.h"
#include "support/command.h"
#include "support/fake_sshpass.h"
#include "support/link_forwarder.h"
#include "support/ssh_lab.h"

namespace dravel::remote {
namespace {

using testing::SshLab;

bool exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

ConnectionSetup labSetup(const SshLab& lab, const std::string& host) {
  ConnectionSetup setup;
  setup.controlFolder = lab.scratch() / "control-run";
  ::mkdir(setup.controlFolder.c_str(), 0700);
  setup.loginTarget = host;
  // The lab's ssh by its path: the children's PATH is the test's own.
  setup.shellWords = {lab.binDir() + "/ssh"};
  return setup;
}

// Copies `file` with rsync through `shell` (the text of -e) into the lab's folder `remote`.
testing::CommandResult copyThrough(const std::string& shell, const std::string& file,
                                   const std::string& remote) {
  return testing::runCommand({"rsync", "-a", "--mkpath", "-e", shell, file,
                              std::string(SshLab::kHost) + ":" + remote + "/"});
}

TEST(SharedConnections, ASlotLogsInOnceAndItsTransfersAreSessions) {
  SshLab lab;
  LoginPacer pacer;
  SharedConnections connections(labSetup(lab, SshLab::kHost), pacer);
  testing::writeFile(lab.scratch() / "f", "f\n");
  const std::string remote = lab.scratch() / "remote";
  const size_t before = lab.logins();
  for (int transfer = 0; transfer < 3; ++transfer) {
    const SlotShell shell = connections.shellFor(2);
    ASSERT_TRUE(shell.remoteShell);
    ASSERT_FALSE(shell.connectionFailure);
    EXPECT_NE(shell.remoteShell->find("ControlPath=" + connections.socketPath(2)),
              std::string::npos)
        << *shell.remoteShell;
    const testing::CommandResult copied =
        copyThrough(*shell.remoteShell, lab.scratch() / "f", remote);
    ASSERT_EQ(copied.status, 0) << copied.err;
    EXPECT_EQ(copied.err, "");
  }
  EXPECT_EQ(lab.logins() - before, 1u) << lab.serverLog();
  EXPECT_EQ(testing::readFile(remote + "/f"), "f\n");
  EXPECT_EQ(connections.runningMasters().size(), 1u);
  EXPECT_TRUE(exists(connections.socketPath(2)));

  connections.close();
  EXPECT_TRUE(connections.runningMasters().empty());
  EXPECT_FALSE(exists(connections.socketPath(2)));
  // Closed, the slot logs in on its own.
  const SlotShell after = connections.shellFor(2);
  ASSERT_TRUE(after.remoteShell);
  EXPECT_NE(after.remoteShell->find("ControlPath=none"), std::string::npos);
}

TEST(SharedConnections, AMasterThatEndsIsOpenedAgainForTheNextTransfer) {
  SshLab lab;
  LoginPacer pacer;
  SharedConnections connections(labSetup(lab, SshLab::kHost), pacer);
  ASSERT_TRUE(connections.shellFor(0).remoteShell);
  const std::vector<pid_t> first = connections.runningMasters();
  ASSERT_EQ(first.size(), 1u);
  ::kill(first.front(), SIGTERM);
  // Until the follower has reaped it, it may still count as running.
  for (int wait = 0; wait < 200 && !connections.runningMasters().empty(); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const SlotShell again = connections.shellFor(0);
  ASSERT_TRUE(again.remoteShell);
  const std::vector<pid_t> second = connections.runningMasters();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second.front(), first.front());
  EXPECT_TRUE(exists(connections.socketPath(0)));
}

TEST(SharedConnections, AMasterThatCannotConnectIsAFailedConnection) {
  SshLab lab;
  PacingTimes times;
  times.firstPause = std::chrono::milliseconds(10);
  LoginPacer pacer(times);
  SharedConnections connections(labSetup(lab, SshLab::kDeadHost), pacer);
  const SlotShell shell = connections.shellFor(0);
  ASSERT_TRUE(shell.connectionFailure);
  EXPECT_NE(shell.connectionFailure->find("Connection refused"), std::string::npos)
      << *shell.connectionFailure;
  EXPECT_FALSE(shell.remoteShell);
  EXPECT_TRUE(connections.runningMasters().empty());
}

// An ssh that ends without a word and without a socket (a wrapper that refuses -M, a server
// that closes such sessions): no failure, the slot logs in per transfer for a while.
TEST(SharedConnections, AMasterThatEndsBeforeItsSocketLeavesTheSlotToLoneLogins) {
  SshLab lab;
  LoginPacer pacer;
  ConnectionSetup setup = labSetup(lab, SshLab::kHost);
  testing::writeFile(lab.scratch() / "refusing/ssh", "#!/bin/sh\nexit 3\n");
  testing::runCommand({"chmod", "+x", lab.scratch() / "refusing/ssh"});
  setup.shellWords = {lab.scratch() / "refusing/ssh"};
  SharedConnections connections(setup, pacer);
  for (int transfer = 0; transfer < 2; ++transfer) {
    const SlotShell shell = connections.shellFor(0);
    EXPECT_FALSE(shell.connectionFailure);
    ASSERT_TRUE(shell.remoteShell);
    EXPECT_NE(shell.remoteShell->find("ControlPath=none"), std::string::npos);
  }
  EXPECT_TRUE(connections.runningMasters().empty());
}

TEST(SharedConnections, ARemoteShellOtherThanSshIsLeftToRsync) {
  SshLab lab;
  LoginPacer pacer;
  ConnectionSetup setup = labSetup(lab, SshLab::kHost);
  setup.shellWords = {"rsh"};
  SharedConnections connections(setup, pacer);
  const SlotShell shell = connections.shellFor(0);
  EXPECT_FALSE(shell.remoteShell);
  EXPECT_EQ(pacer.loginsInFlight(), 1);
  EXPECT_TRUE(connections.runningMasters().empty());
}

TEST(SharedConnections, AFolderThatCannotHoldSocketsMeansLoneLogins) {
  SshLab lab;
  LoginPacer pacer;
  ConnectionSetup setup = labSetup(lab, SshLab::kHost);
  setup.controlFolder = "/tmp/a folder with spaces";
  SharedConnections connections(setup, pacer);
  const SlotShell shell = connections.shellFor(0);
  ASSERT_TRUE(shell.remoteShell);
  EXPECT_NE(shell.remoteShell->find("ControlPath=none"), std::string::npos);
  EXPECT_NE(shell.remoteShell->find("ServerAliveInterval="), std::string::npos);
  EXPECT_TRUE(connections.runningMasters().empty());
}

// With one login at a time and logins slowed by a long link, slot 0's master is the first up:
// when its shell is there, none of the slots opened ahead has a socket yet.
TEST(SharedConnections, SlotZerosLoginGoesBeforeTheLoginsOpenedAhead) {
  SshLab lab;
  const testing::LinkForwarder link(lab.port(), std::chrono::milliseconds(60));
  lab.addHost("far", link.port());
  PacingTimes times;
  times.mostLogins = 1;
  LoginPacer pacer(times);
  SharedConnections connections(labSetup(lab, "far"), pacer);
  connections.openAhead(4);
  // The openers are under way before slot 0 asks, as in a run.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const SlotShell first = connections.shellFor(0);
  ASSERT_TRUE(first.remoteShell);
  EXPECT_NE(first.remoteShell->find("ControlPath=" + connections.socketPath(0)), std::string::npos);
  for (size_t slot = 1; slot < 4; ++slot) {
    EXPECT_FALSE(exists(connections.socketPath(slot))) << slot;
  }
  // The others come up after it, one at a time.
  for (size_t slot = 1; slot < 4; ++slot) {
    const SlotShell shell = connections.shellFor(slot);
    ASSERT_TRUE(shell.remoteShell) << slot;
    EXPECT_NE(shell.remoteShell->find("ControlPath=" + connections.socketPath(slot)),
              std::string::npos);
  }
  connections.close();
  EXPECT_TRUE(connections.runningMasters().empty());
}

// Closing while slots opened ahead still wait for their logins (here behind a pause of an
// hour after a failed connection, beyond the test's time) gives those logins up at once.
TEST(SharedConnections, ClosingGivesUpTheLoginsOfSlotsOpenedAhead) {
  SshLab lab;
  PacingTimes times;
  times.firstPause = std::chrono::hours(1);
  times.longestPause = std::chrono::hours(1);
  LoginPacer pacer(times);
  SharedConnections connections(labSetup(lab, SshLab::kHost), pacer);
  pacer.connectionFailed();
  connections.openAhead(4);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  connections.close();
  EXPECT_TRUE(connections.runningMasters().empty());
  EXPECT_EQ(pacer.loginsInFlight(), 0);
}

// A master that makes its socket, closes its stdout and stderr and runs on (here a scripted
// sshpass): the run goes on over the other slots' and its own shell, and ends, nothing left,
// whether the master ends on SIGTERM or only on SIGKILL.
TEST(SharedConnections, AMasterThatClosesItsStreamsAndStaysHoldsNothingUp) {
  for (const bool ignoresTerm : {false, true}) {
    testing::FakeSshpass fake;
    const testing::ScratchDir& scratch = fake.scratch();
    for (int i = 0; i < 4; ++i) {
      testing::writeFile(scratch / ("tree/d/f" + std::to_string(i)), "f\n");
    }
    fake.scenario("master",
                  "for a in \"$@\"; do case $a in ControlPath=*) path=${a#ControlPath=} ;; esac; "
                  "done\n"
                  "exec perl -MIO::Socket::UNIX -e '\n"
                  "  $SIG{TERM} = \"IGNORE\" if $ARGV[1];\n"
                  "  my $s = IO::Socket::UNIX->new(Type => SOCK_STREAM(), Local => $ARGV[0],\n"
                  "                                Listen => 1) or exit 1;\n"
                  "  close STDOUT; close STDERR; sleep 300;' \"$path\" " +
                      std::string(ignoresTerm ? "1" : "0") + "\n");
    std::filesystem::create_directories(scratch / "tmp");
    std::vector<std::string> env = fake.environment();
    env.push_back("TMPDIR=" + (scratch / "tmp"));
    testing::BackgroundRun run(
        {testing::dravelBinary(), scratch / "tree", "remote:" + (scratch / "copy"), "-c", "2"},
        env);
    ASSERT_EQ(run.wait(std::chrono::seconds(60)), 0) << ignoresTerm << "\n" << run.out();
    EXPECT_NE(run.out().find("[info] > transferred 4 files"), std::string::npos) << run.out();
    // Seen as the fake sshpass, or once it has become perl.
    bool sawMaster = false;
    for (const testing::ProcessInfo& process : run.seen()) {
      sawMaster = sawMaster || process.name == "perl" ||
                  process.commandLine.find(" -M -N ") != std::string::npos;
    }
    EXPECT_TRUE(sawMaster) << testing::describe(run.seen());
    const std::vector<testing::ProcessInfo> left = run.leftBehind(std::chrono::seconds(3));
    EXPECT_TRUE(left.empty()) << testing::describe(left);
    EXPECT_TRUE(std::filesystem::is_empty(scratch / "tmp"));
    EXPECT_EQ(run.err(), "");
  }
}

}  // namespace
}  // namespace dravel::remote
