// Runs against a host that the user's ssh config reaches through one shared connection
// (ControlMaster auto, ControlPath, ControlPersist): the connection test becomes the master and
// every transfer runs as a session over it. dravel must work as with a plain config, and the
// master, the user's own, is all that stays when it ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "faults/background_run.h"
#include "support/command.h"
#include "support/ssh_lab.h"

namespace dravel::testing {
namespace {

using std::chrono::seconds;

// The lines of a run's output without what differs from run to run (times and speeds),
// in sorted order: transfers end in any order.
std::vector<std::string> comparableLines(const std::string& out) {
  static const std::regex kTimes(R"( \[[0-9]+ms\]$)");
  static const std::regex kSpeed(R"(\([0-9.]+ (mb/s|bytes/sec)\))");
  std::vector<std::string> result;
  for (const std::string& line : lines(out)) {
    result.push_back(std::regex_replace(std::regex_replace(line, kTimes, ""), kSpeed, "(speed)"));
  }
  std::sort(result.begin(), result.end());
  return result;
}

// Every process of the machine whose command line holds `text`, but the lab's sshd and its
// sessions, once at most `most` are left or `grace` has passed: the server's side of the last
// session may still be on its way out when the run has ended.
std::vector<ProcessInfo> processesHolding(const std::string& text, size_t most,
                                          std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  std::vector<ProcessInfo> found;
  do {
    found.clear();
    for (const ProcessInfo& process : descendantsOf(0)) {
      if (process.name == "sshd") continue;
      if (process.commandLine.find(text) != std::string::npos) found.push_back(process);
    }
    if (found.size() <= most) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return found;
}

void makeTree(const std::string& source) {
  for (int i = 0; i < 6; ++i) {
    writeFile(source + "/d" + std::to_string(i % 2) + "/f" + std::to_string(i),
              randomBytes(i == 0 ? 1 << 20 : 4096, static_cast<unsigned>(i)));
  }
}

TEST(SharedConnection, FilesArriveAsWithAPlainConfigAndOnlyTheMasterStays) {
  SshLab lab;
  const std::string source = lab.scratch() / "tree";
  makeTree(source);

  const std::string plainRemote = lab.scratch() / "plain";
  const CommandResult plain = runDravel(
      {source, std::string(SshLab::kHost) + ":" + plainRemote, "-c", "4"}, lab.environment());
  ASSERT_EQ(plain.status, 0) << plain.out;

  const std::string sharedRemote = lab.scratch() / "shared";
  BackgroundRun shared(
      {dravelBinary(), source, std::string(SshLab::kSharedHost) + ":" + sharedRemote, "-c", "4"},
      lab.environment());
  ASSERT_EQ(shared.wait(std::chrono::minutes(2)), 0) << shared.out() << shared.err();
  EXPECT_EQ(shared.err(), "");
  EXPECT_EQ(treeOf(sharedRemote + "/tree"), treeOf(source));
  EXPECT_EQ(comparableLines(shared.out()), comparableLines(plain.out)) << "shared:\n"
                                                                       << shared.out() << "plain:\n"
                                                                       << plain.out;

  // The connection test left the master behind, as ControlPersist asks; nothing else stays.
  const pid_t master = lab.sharedMaster();
  ASSERT_GT(master, 0) << "no master runs for " << SshLab::kSharedHost;
  std::vector<ProcessInfo> left = shared.leftBehind(seconds(5));
  std::erase_if(left, [&](const ProcessInfo& process) { return process.pid == master; });
  EXPECT_TRUE(left.empty()) << describe(left);
  // Every process dravel started names a path in the lab's folder, and so does the master's
  // title, which names its control socket: the master is the one such process left.
  const std::vector<ProcessInfo> holding = processesHolding(lab.scratch().path(), 1, seconds(5));
  ASSERT_EQ(holding.size(), 1u) << describe(holding);
  EXPECT_EQ(holding.front().pid, master);

  lab.endSharedConnection();
  EXPECT_EQ(lab.sharedMaster(), 0);
  EXPECT_TRUE(processesHolding(lab.scratch().path(), 0, seconds(5)).empty());
}

// A server takes only so many sessions over one connection (sshd's MaxSessions). Beyond that
// ssh says so, opens a connection of its own and the copy works; dravel shows ssh's two
// lines once, as warnings, and ends with status 0. Here the server takes one session and a
// session held open by the test fills it, so that every one of dravel's is refused.
TEST(SharedConnection, SessionsBeyondTheServersLimitRunOnConnectionsOfTheirOwn) {
  SshLabOptions options;
  options.maxSessions = 1;
  SshLab lab(options);
  BackgroundRun held({lab.binDir() + "/ssh", SshLab::kSharedHost, "echo held; exec sleep 300"},
                     lab.environment(), StdoutTo::kPipe);
  ASSERT_EQ(held.readLine(seconds(60)), "held\n") << held.err();
  ASSERT_GT(lab.sharedMaster(), 0);

  const std::string source = lab.scratch() / "tree";
  makeTree(source);
  const std::string remote = lab.scratch() / "remote";
  const CommandResult result = runDravel(
      {source, std::string(SshLab::kSharedHost) + ":" + remote, "-c", "4"}, lab.environment());
  ASSERT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(treeOf(remote + "/tree"), treeOf(source));

  const std::vector<std::string> printed = lines(result.out);
  const auto countHolding = [&](const std::string& text) {
    return std::count_if(printed.begin(), printed.end(), [&](const std::string& line) {
      return line.starts_with("[warning] > ") && line.find(text) != std::string::npos;
    });
  };
  EXPECT_EQ(countHolding("mux_client_request_session: session request failed: Session open "
                         "refused by peer"),
            1)
      << result.out;
  EXPECT_EQ(countHolding("ControlSocket " + lab.controlDir() + "/"), 1) << result.out;
  EXPECT_EQ(countHolding("already exists, disabling multiplexing"), 1) << result.out;
}

}  // namespace
}  // namespace dravel::testing
