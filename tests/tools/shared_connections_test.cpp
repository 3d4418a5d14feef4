// The run's own shared connections against the lab's real sshd: one login per slot, transfers
// as sessions over it, a master that cannot connect told apart, and nothing left once closed.

#include "tools/shared_connections.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/command.h"
#include "support/ssh_lab.h"

namespace dravel::tools {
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

}  // namespace
}  // namespace dravel::tools
