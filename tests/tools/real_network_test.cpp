// Whole runs through the lab's real sshd in its stock limits (MaxStartups 10:30:100), behind a
// forwarder that delays each direction and that the tests silence, cut and bring back: a burst
// of logins at a long round trip, every connection cut once, a server away for minutes, a
// hardened server that takes one login at a time, a link silent for a while and one gone for
// good, the logins a run makes, a server that takes one session per connection, a user's own
// remote shell, and nothing left behind. The slow ones are left out of the quick (sanitizer)
// runs; the normal build runs them all.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "faults/background_run.h"
#include "support/command.h"
#include "support/link_forwarder.h"
#include "support/ssh_lab.h"

namespace dravel::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

bool quickMode() {
  const char* quick = std::getenv("DRAVEL_QUICK");
  return quick != nullptr && std::string(quick) == "1";
}

// The far host of the tests: the lab's sshd behind the forwarder.
constexpr const char* kFarHost = "far";

// A source folder of `count` files of `size` bytes each, in two folders.
std::string makeSource(const SshLab& lab, int count, size_t size) {
  const std::string source = lab.scratch() / "source";
  for (int i = 0; i < count; ++i) {
    writeFile(source + "/d" + std::to_string(i % 2) + "/f" + std::to_string(i),
              randomBytes(size, static_cast<unsigned>(i + 1)));
  }
  return source;
}

// The lab's environment, with a TMPDIR of the test's own: the run's private folder is made
// there, and must be gone when the run has ended.
std::vector<std::string> runEnvironment(const SshLab& lab) {
  std::filesystem::create_directories(lab.scratch() / "tmp");
  std::vector<std::string> env = lab.environment();
  env.push_back("TMPDIR=" + (lab.scratch() / "tmp"));
  return env;
}

size_t entriesIn(const std::string& folder) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

size_t countLines(const std::string& out, const std::string& start, const std::string& holding) {
  size_t count = 0;
  for (const std::string& line : lines(out)) {
    if (line.starts_with(start) && line.find(holding) != std::string::npos) ++count;
  }
  return count;
}

// The tests' seam that shortens the run's window of failed connections (15 minutes).
std::string shortWindow(std::chrono::milliseconds length) {
  return "DRAVEL_TEST_SEAM_GIVING_UP_AFTER_MS=" + std::to_string(length.count());
}

// Every warning of a run says that a file (or a folder pass) is tried again after its
// connection failed, and says so once for each: how many were tried again.
size_t expectOneWarningPerRetriedFile(const std::string& out) {
  const std::string header = "[warning] > trying again after the connection failed (";
  std::map<std::string, int> warned;
  bool inBlock = false;
  for (const std::string& line : lines(out)) {
    if (line.starts_with(header)) {
      ++warned[line.substr(header.size())];
      inBlock = true;
    } else if (line.starts_with("[warning] > ")) {
      // The peer's lines of such a warning follow its header.
      EXPECT_TRUE(inBlock && !line.starts_with("[warning] > encountered")) << line << "\n" << out;
    } else {
      inBlock = false;
    }
  }
  for (const auto& [subject, count] : warned) EXPECT_EQ(count, 1) << subject << "\n" << out;
  return warned.size();
}

// What every finished run leaves: every file, no process, no private folder.
void expectCleanFinish(const SshLab& lab, const BackgroundRun& run, const std::string& source,
                       const std::string& remote) {
  EXPECT_EQ(treeOf(remote + "/source"), treeOf(source));
  const std::vector<ProcessInfo> left = run.leftBehind(milliseconds(3000));
  EXPECT_TRUE(left.empty()) << describe(left);
  EXPECT_EQ(entriesIn(lab.scratch() / "tmp"), 0u);
  EXPECT_EQ(run.err(), "");
}

TEST(RealNetwork, ABurstOfLoginsAtALongRoundTripStaysBelowTheServersLimit) {
  SshLabOptions options;
  options.stockLimits = true;
  SshLab lab(options);
  const LinkForwarder link(lab.port(), milliseconds(150));
  lab.addHost(kFarHost, link.port());
  const std::string source = makeSource(lab, quickMode() ? 30 : 60, 4096);
  const std::string remote = lab.scratch() / "remote";

  BackgroundRun run({dravelBinary(), source, std::string(kFarHost) + ":" + remote, "-c", "24"},
                    runEnvironment(lab));
  ASSERT_EQ(run.wait(std::chrono::minutes(4)), 0) << run.out();
  expectCleanFinish(lab, run, source, remote);
  EXPECT_EQ(countLines(run.out(), "[warning]", ""), 0u) << run.out();
  EXPECT_EQ(lab.serverLog().find("past MaxStartups"), std::string::npos) << lab.serverLog();
  // The connection test and one login per slot at most.
  EXPECT_LE(lab.logins(), 25u);
}

TEST(RealNetwork, ARunLogsInOncePerSlotAndTheFoldersRunAsSessions) {
  SshLabOptions options;
  options.stockLimits = true;
  SshLab lab(options);
  const std::string source = makeSource(lab, 30, 4096);
  const std::string remote = lab.scratch() / "remote";
  BackgroundRun run({dravelBinary(), source, std::string(SshLab::kHost) + ":" + remote, "-c", "4"},
                    runEnvironment(lab));
  ASSERT_EQ(run.wait(std::chrono::minutes(2)), 0) << run.out();
  expectCleanFinish(lab, run, source, remote);
  EXPECT_LE(lab.logins(), 5u) << lab.serverLog();
  EXPECT_EQ(countLines(run.out(), "[warning]", ""), 0u) << run.out();
}

TEST(RealNetwork, AServerThatTakesOneSessionPerConnectionGetsEveryFileWithoutAWord) {
  SshLabOptions options;
  options.stockLimits = true;
  options.maxSessions = 1;
  SshLab lab(options);
  const std::string source = makeSource(lab, 12, 4096);
  const std::string remote = lab.scratch() / "remote";
  BackgroundRun run({dravelBinary(), source, std::string(SshLab::kHost) + ":" + remote, "-c", "3"},
                    runEnvironment(lab));
  ASSERT_EQ(run.wait(std::chrono::minutes(2)), 0) << run.out();
  expectCleanFinish(lab, run, source, remote);
  EXPECT_EQ(countLines(run.out(), "[warning]", ""), 0u) << run.out();
}

// RSYNC_RSH stays the base of the remote shell: dravel's options go after its ssh, before the
// user's own; a remote shell that is not ssh is used as it is, each transfer logging in alone,
// and its words (which may hold a password) are never shown, not even in debug lines.
TEST(RealNetwork, AUsersRemoteShellIsKept) {
  SshLab lab;
  writeFile(lab.scratch() / "bin2/labshell",
            "#!/bin/sh\nshift\nexec '" + lab.binDir() + "/ssh' \"$@\"\n");
  std::filesystem::permissions(lab.scratch() / "bin2/labshell", std::filesystem::perms::owner_all);
  struct Case {
    std::string shell;
    bool shared;
  };
  for (const Case& c : std::vector<Case>{{"ssh -o 'ConnectionAttempts 2'", true},
                                         {lab.scratch() / "bin2/labshell hunter2", false}}) {
    const std::string source = makeSource(lab, 8, 4096);
    const std::string remote = lab.scratch() / ("remote-" + std::to_string(c.shared));
    std::vector<std::string> env = runEnvironment(lab);
    env.push_back("RSYNC_RSH=" + c.shell);
    const size_t before = lab.logins();
    BackgroundRun run(
        {dravelBinary(), source, std::string(SshLab::kHost) + ":" + remote, "-c", "2", "-v"}, env);
    ASSERT_EQ(run.wait(std::chrono::minutes(2)), 0) << c.shell << "\n" << run.out();
    expectCleanFinish(lab, run, source, remote);
    EXPECT_EQ(run.out().find("hunter2"), std::string::npos) << run.out();
    const size_t logins = lab.logins() - before;
    if (c.shared) {
      EXPECT_LE(logins, 3u) << c.shell;
    } else {
      // The connection test, the two folder runs and each file on its own.
      EXPECT_EQ(logins, 11u) << c.shell;
    }
    bool sawMaster = false;
    for (const ProcessInfo& process : run.seen()) {
      sawMaster = sawMaster || process.commandLine.find(" -M -N ") != std::string::npos;
    }
    EXPECT_EQ(sawMaster, c.shared) << c.shell << "\n" << describe(run.seen());
  }
}

// A user's ssh config that shares connections itself (ControlMaster auto, ControlPersist): the
// transfers run over dravel's own connections all the same, and the user's master, made by
// the connection test, is the user's to keep.
TEST(RealNetwork, AUsersControlMasterChangesNothing) {
  SshLab lab;
  const std::string source = makeSource(lab, 8, 4096);
  const std::string remote = lab.scratch() / "remote";
  const size_t before = lab.logins();
  BackgroundRun run(
      {dravelBinary(), source, std::string(SshLab::kSharedHost) + ":" + remote, "-c", "2"},
      runEnvironment(lab));
  ASSERT_EQ(run.wait(std::chrono::minutes(2)), 0) << run.out();
  EXPECT_EQ(treeOf(remote + "/source"), treeOf(source));
  EXPECT_EQ(countLines(run.out(), "[warning]", ""), 0u) << run.out();
  EXPECT_LE(lab.logins() - before, 3u);
  const pid_t userMaster = lab.sharedMaster();
  std::vector<ProcessInfo> left = run.leftBehind(milliseconds(3000));
  std::erase_if(left, [&](const ProcessInfo& process) { return process.pid == userMaster; });
  EXPECT_TRUE(left.empty()) << describe(left);
  EXPECT_EQ(entriesIn(lab.scratch() / "tmp"), 0u);
}

// Files slow enough on the link to be in flight when it fails: 1 MB/s per connection.
constexpr double kSlowLink = 1e6;

// Six files through the forwarder, three at once, whose every connection is cut once they are
// on their way and new ones refused for `away`; then the link is back on the same port. The run
// must lose nothing: its output, for the checks of its warnings.
std::string runThroughAnOutage(std::chrono::seconds away, std::chrono::minutes wait) {
  SshLab lab;
  LinkForwarder link(lab.port(), milliseconds(20), kSlowLink);
  lab.addHost(kFarHost, link.port());
  const std::string source = makeSource(lab, 6, 3 << 20);
  const std::string remote = lab.scratch() / "remote";
  BackgroundRun run({dravelBinary(), source, std::string(kFarHost) + ":" + remote, "-c", "3"},
                    runEnvironment(lab));
  EXPECT_NE(run.waitForDescendant("rsync", "source/d", seconds(60)).pid, 0) << run.out();
  std::this_thread::sleep_for(milliseconds(1500));
  link.cut();
  std::this_thread::sleep_for(away);
  link.restore();
  EXPECT_EQ(run.wait(wait), 0) << run.out();
  expectCleanFinish(lab, run, source, remote);
  EXPECT_EQ(countLines(run.out(), "[info] > transferred 6 files", ""), 1u) << run.out();
  return run.out();
}

TEST(RealNetwork, EveryConnectionCutOnceTheFilesArriveAfterAnotherTry) {
  const std::string out = runThroughAnOutage(seconds(3), std::chrono::minutes(3));
  const size_t tried = countLines(out, "[warning] > trying again after the connection failed", "");
  EXPECT_GE(tried, 1u) << out;
  EXPECT_LE(tried, 3u) << out;
}

TEST(RealNetwork, ALinkSilentFor80SecondsLosesNoFile) {
  if (quickMode()) GTEST_SKIP() << "a long test: the normal build runs it";
  SshLab lab;
  const LinkForwarder link(lab.port(), milliseconds(20), kSlowLink);
  lab.addHost(kFarHost, link.port());
  const std::string source = makeSource(lab, 4, 3 << 20);
  const std::string remote = lab.scratch() / "remote";
  BackgroundRun run({dravelBinary(), source, std::string(kFarHost) + ":" + remote, "-c", "2"},
                    runEnvironment(lab));
  ASSERT_NE(run.waitForDescendant("rsync", "source/d", seconds(60)).pid, 0) << run.out();
  std::this_thread::sleep_for(milliseconds(1000));
  link.silence();
  std::this_thread::sleep_for(seconds(80));
  link.resume();
  ASSERT_EQ(run.wait(std::chrono::minutes(5)), 0) << run.out();
  expectCleanFinish(lab, run, source, remote);
}

// Every connection cut and new ones refused for four minutes (a NAS that reboots), then the
// server back on the same port: the run waits for it and loses nothing.
TEST(RealNetwork, AServerAwayForFourMinutesLosesNothing) {
  if (quickMode()) GTEST_SKIP() << "a long test: the normal build runs it";
  const std::string out = runThroughAnOutage(std::chrono::minutes(4), std::chrono::minutes(4));
  EXPECT_GE(expectOneWarningPerRetriedFile(out), 1u) << out;
}

// A hardened server (MaxStartups 1:100:1: one connection at a time that has not logged in,
// every other dropped) behind a link where a login takes seconds, at -c 64: the logins follow
// what it admits, and every file arrives.
TEST(RealNetwork, AServerThatAdmitsOneLoginAtATimeGetsEveryFileAtSixtyFourAtOnce) {
  if (quickMode()) GTEST_SKIP() << "a long test: the normal build runs it";
  SshLabOptions options;
  options.maxStartups = "1:100:1";
  SshLab lab(options);
  const LinkForwarder link(lab.port(), milliseconds(120));
  lab.addHost(kFarHost, link.port());
  const std::string source = makeSource(lab, 100, 4096);
  const std::string remote = lab.scratch() / "remote";
  BackgroundRun run({dravelBinary(), source, std::string(kFarHost) + ":" + remote, "-c", "64"},
                    runEnvironment(lab));
  ASSERT_EQ(run.wait(std::chrono::minutes(8)), 0) << run.out();
  expectCleanFinish(lab, run, source, remote);
  expectOneWarningPerRetriedFile(run.out());
  EXPECT_EQ(countLines(run.out(), "[info] > transferred 100 files", ""), 1u) << run.out();
}

// A link that goes silent for good: the keep-alives end its connections, and once no
// connection has worked for the window (shortened here by the tests' seam) the run ends with
// words that say so first, naming the file, and nothing left running.
TEST(RealNetwork, ALinkGoneForGoodEndsTheRunOnceNoConnectionHasWorkedForTheWindow) {
  if (quickMode()) GTEST_SKIP() << "a long test: the normal build runs it";
  SshLab lab;
  const LinkForwarder link(lab.port(), milliseconds(20), kSlowLink);
  lab.addHost(kFarHost, link.port());
  const std::string source = makeSource(lab, 4, 3 << 20);
  const std::string remote = lab.scratch() / "remote";
  std::vector<std::string> env = runEnvironment(lab);
  env.push_back(shortWindow(seconds(20)));
  BackgroundRun run({dravelBinary(), source, std::string(kFarHost) + ":" + remote, "-c", "2"}, env);
  ASSERT_NE(run.waitForDescendant("rsync", "source/d", seconds(60)).pid, 0) << run.out();
  std::this_thread::sleep_for(milliseconds(1000));
  link.silence();
  // The keep-alives take a minute, the window 20 s more, and the last try at most half a
  // minute.
  ASSERT_EQ(run.wait(std::chrono::minutes(4)), 1) << run.out();
  const std::vector<std::string> printed = lines(run.out());
  std::vector<std::string> fatal;
  for (const std::string& line : printed) {
    if (line.starts_with("[fatal]")) fatal.push_back(line);
  }
  ASSERT_GE(fatal.size(), 3u) << run.out();
  EXPECT_TRUE(fatal.front().starts_with(
      "[fatal] > no connection to the remote target worked for 20 seconds (" + source + "/d"))
      << run.out();
  EXPECT_EQ(printed.back(), "[fatal] > exiting...") << run.out();
  const std::vector<ProcessInfo> left = run.leftBehind(milliseconds(3000));
  EXPECT_TRUE(left.empty()) << describe(left);
  EXPECT_EQ(entriesIn(lab.scratch() / "tmp"), 0u);
  link.resume();
}

// The connection test gets through, and every connection after it is refused (the user's
// RSYNC_RSH names a port nothing listens on): once the window (shortened by the tests' seam)
// has passed, the fatal block's first line says how long the run waited, for which file or
// pass, before what ssh said.
TEST(RealNetwork, TheRunThatGivesUpSaysSoBeforeWhatSshSaid) {
  SshLab lab;
  struct Case {
    std::string source;
    std::string subject;
  };
  writeFile(lab.scratch() / "tree/a.txt", "a\n");
  // The user's ssh: the connection test's command reaches the server, and every connection
  // after it is refused, as by a server that has just gone away.
  const std::string refusing = lab.scratch() / "refusing/ssh";
  writeFile(refusing,
            "#!/bin/sh\nfor last; do :; done\n"
            "if [ \"$last\" = \"'exit'\" ]; then exec " +
                lab.binDir() +
                "/ssh \"$@\"; fi\n"
                "exec " +
                lab.binDir() + "/ssh -p " + std::to_string(lab.deadPort()) + " \"$@\"\n");
  std::filesystem::permissions(refusing, std::filesystem::perms::owner_all);
  for (const Case& c :
       std::vector<Case>{{lab.scratch() / "tree", "preparing the target folders"},
                         {lab.scratch() / "tree/a.txt", lab.scratch() / "tree/a.txt"}}) {
    std::vector<std::string> env = runEnvironment(lab);
    env.push_back(shortWindow(seconds(3)));
    env.push_back("RSYNC_RSH=" + refusing);
    BackgroundRun run(
        {dravelBinary(), c.source, std::string(SshLab::kHost) + ":" + (lab.scratch() / "remote")},
        env);
    ASSERT_EQ(run.wait(std::chrono::minutes(2)), 1) << run.out();
    std::vector<std::string> fatal;
    for (const std::string& line : lines(run.out())) {
      if (line.starts_with("[fatal]")) fatal.push_back(line);
    }
    ASSERT_GE(fatal.size(), 3u) << run.out();
    EXPECT_EQ(fatal.front(), "[fatal] > no connection to the remote target worked for 3 seconds (" +
                                 c.subject + ")")
        << run.out();
    EXPECT_NE(fatal[1].find("Connection refused"), std::string::npos) << run.out();
    EXPECT_EQ(fatal.back(), "[fatal] > exiting...") << run.out();
    EXPECT_EQ(countLines(run.out(), "[warning] > trying again after the connection failed", ""), 1u)
        << run.out();
    const std::vector<ProcessInfo> left = run.leftBehind(milliseconds(3000));
    EXPECT_TRUE(left.empty()) << describe(left);
    EXPECT_EQ(entriesIn(lab.scratch() / "tmp"), 0u);
  }
}

TEST(RealNetwork, SigtermLeavesNoConnectionAndNoSocket) {
  SshLab lab;
  const LinkForwarder link(lab.port(), milliseconds(20), kSlowLink);
  lab.addHost(kFarHost, link.port());
  const std::string source = makeSource(lab, 8, 3 << 20);
  const std::string remote = lab.scratch() / "remote";
  BackgroundRun run({dravelBinary(), source, std::string(kFarHost) + ":" + remote, "-c", "4"},
                    runEnvironment(lab));
  ASSERT_NE(run.waitForDescendant("ssh", " -M -N ", seconds(60)).pid, 0) << run.out();
  ASSERT_NE(run.waitForDescendant("rsync", "source/d", seconds(60)).pid, 0) << run.out();
  ::kill(run.pid(), SIGTERM);
  ASSERT_EQ(run.wait(seconds(60)), 128 + SIGTERM) << run.out();
  const std::vector<ProcessInfo> left = run.leftBehind(milliseconds(3000));
  EXPECT_TRUE(left.empty()) << describe(left);
  EXPECT_EQ(entriesIn(lab.scratch() / "tmp"), 0u);
}

}  // namespace
}  // namespace dravel::testing
