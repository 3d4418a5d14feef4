// Faults met while files are copied, with the real rsync and sshpass: a transfer killed in the
// middle, a target that runs out of space, hostile file names, unreadable files, and a load of
// thousands of files.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "faults/background_run.h"
#include "support/command.h"
#include "support/fake_sshpass.h"
#include "support/ssh_lab.h"

namespace dravel::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

bool quickMode() {
  const char* quick = std::getenv("DRAVEL_QUICK");
  return quick != nullptr && std::string(quick) == "1";
}

// Every line dravel printed is a whole log line.
void expectWholeLogLines(const std::string& out) {
  for (const std::string& line : lines(out)) EXPECT_TRUE(line.starts_with("[")) << line;
}

// Every regular file below `from` has an identical copy at the same place below `to`.
void expectSameTree(const std::string& from, const std::string& to) {
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(from)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::filesystem::path relative = std::filesystem::relative(entry.path(), from);
    const std::filesystem::path copy = std::filesystem::path(to) / relative;
    ASSERT_TRUE(std::filesystem::exists(copy)) << copy;
    EXPECT_EQ(readFile(copy), readFile(entry.path())) << copy;
  }
  EXPECT_GT(files, 0U);
}

TEST(TransferFault, RsyncKilledMidwayLeavesTheFileUncopiedAndTheRunGoesOn) {
  // The real sshpass and rsync for every file; the victim's rsync is held to 50 kB/s, so that
  // it is still at work when it is found, on a fast machine as on a loaded one.
  FakeSshpass fake;
  const ScratchDir& scratch = fake.scratch();
  const std::string chunk(1 << 20, 'k');
  for (int i = 0; i < 10; ++i) {
    std::string content;
    for (int mb = 0; mb < 4; ++mb) content += chunk + std::to_string(i * 1000 + mb);
    const std::string name = "file_" + std::to_string(100 + i);
    // The victim's bytes do not compress: its limit holds.
    writeFile(scratch / ("tree/" + name),
              i == 4 ? randomBytes(2 << 20, static_cast<unsigned>(i)) : content);
    fake.scenario(name, i == 4 ? kSlowTransfer : kRealTransfer);
  }
  fake.scenario("folders", kRealTransfer);
  BackgroundRun run({dravelBinary(), scratch / "tree", scratch / "copy", "-c", "2"},
                    fake.environment());
  const ProcessInfo victim = run.waitForDescendant("rsync", "file_104", seconds(120));
  ASSERT_NE(victim.pid, 0) << run.out();
  // Every rsync process of that one transfer at once (sender, receiver and the generator it
  // forks), so that none lives on to complain about the others on stderr, which would end
  // the whole run. A local copy runs as three processes: wait until all three are there.
  std::vector<ProcessInfo> victims;
  const auto deadline = std::chrono::steady_clock::now() + seconds(20);
  do {
    victims.clear();
    for (const ProcessInfo& process : descendantsOf(run.pid())) {
      if (process.name == "rsync" && process.commandLine.find("file_104") != std::string::npos) {
        victims.push_back(process);
      }
    }
  } while (victims.size() < 3 && std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(victims.size(), 3U) << describe(victims);
  for (const ProcessInfo& process : victims) ::kill(process.pid, SIGKILL);
  const int status = run.wait(seconds(120));
  ASSERT_NE(status, -1) << "the run hung\n" << run.out();
  const std::string out = run.out();
  EXPECT_EQ(status, 2) << out;
  EXPECT_NE(out.find("[warning] > encountered an error transferring a file (" +
                     scratch / "tree/file_104"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("transferred 9 files"), std::string::npos) << out;
  for (int i = 0; i < 10; ++i) {
    if (i == 4) continue;
    const std::string name = "file_" + std::to_string(100 + i);
    EXPECT_EQ(readFile(scratch / ("copy/tree/" + name)), readFile(scratch / ("tree/" + name)));
  }
  expectWholeLogLines(out);
  EXPECT_TRUE(run.leftBehind(seconds(2)).empty()) << describe(run.leftBehind(seconds(0)));
}

TEST(TransferFault, TargetOutOfSpaceEndsTheRunWithRsyncsFatalLine) {
  ScratchDir scratch;
  std::filesystem::create_directories(scratch / "small");
  if (::mount("tmpfs", (scratch / "small").c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                 << "): needs root and a machine that allows mounts";
  }
  std::string content;
  for (int i = 0; i < 3 * 1024; ++i) content += std::string(1023, 'a' + i % 26) + "\n";
  writeFile(scratch / "big.txt", content);
  CommandOptions options;
  options.timeout = seconds(120);
  const CommandResult result =
      runCommand({dravelBinary(), scratch / "big.txt", scratch / "small/in"}, options);
  ::umount2((scratch / "small").c_str(), MNT_DETACH);
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.status, 1) << result.out;
  const std::vector<std::string> printed = lines(result.out);
  // rsync's two lines follow the header that names the file.
  ASSERT_GE(printed.size(), 4U);
  EXPECT_EQ(printed.back(), "[fatal] > exiting...");
  EXPECT_EQ(printed[printed.size() - 4], "[fatal] > encountered an error transferring a file (" +
                                             (scratch / "big.txt") + " | exit status 11)")
      << result.out;
  EXPECT_TRUE(printed[printed.size() - 3].starts_with("[fatal] > rsync: ")) << result.out;
  EXPECT_NE(printed[printed.size() - 3].find("No space left on device"), std::string::npos)
      << result.out;
  EXPECT_TRUE(printed[printed.size() - 2].starts_with("[fatal] > rsync error: ")) << result.out;
  expectWholeLogLines(result.out);
}

TEST(TransferFault, HostileNamesAreCopiedAndShownSafely) {
  ScratchDir scratch;
  const std::vector<std::string> names = {
      "new\nline.txt",           "quotes \"double\" and 'single'.txt",
      "$(touch pwned).txt",      "-leading-dash.txt",
      "--rsync-option=yes",      std::string(255, 'n'),
      "not utf8 \xff\xfe.bin",   "escape \x1b[2J here",
      "back\\slash and * ? [x]", "tab\there",
  };
  for (size_t i = 0; i < names.size(); ++i) {
    writeFile(scratch / ("tree/" + names[i]), "content " + std::to_string(i) + "\n");
  }
  writeFile(scratch / "tree/sub dir/-x/inner", "inner\n");
  CommandOptions options;
  options.timeout = seconds(300);
  options.cwd = scratch.path();
  const CommandResult result =
      runCommand({dravelBinary(), scratch / "tree", scratch / "copy", "-c", "4"}, options);
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.status, 0) << result.out;
  expectSameTree(scratch / "tree", scratch / "copy/tree");
  EXPECT_FALSE(std::filesystem::exists(scratch / "pwned"));
  EXPECT_NE(result.out.find("transferred " + std::to_string(names.size() + 1) + " files"),
            std::string::npos)
      << result.out;
  expectWholeLogLines(result.out);
  EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
}

// Runs `argv` as the unprivileged user `nobody`, or says why it cannot.
std::string asNobody(std::vector<std::string>& argv) {
  if (::geteuid() != 0) return "not root: cannot switch to an unprivileged user";
  if (::access("/usr/bin/setpriv", X_OK) != 0) return "setpriv is missing";
  argv.insert(argv.begin(),
              {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"});
  return "";
}

TEST(TransferFault, UnreadableFilesAndFoldersAreReportedAsAnUnprivilegedUser) {
  ScratchDir scratch;
  writeFile(scratch / "tree/readable.txt", "readable\n");
  writeFile(scratch / "tree/locked/inside.txt", "inside\n");
  writeFile(scratch / "tree/secret.txt", "secret\n");
  ::chmod((scratch / "tree/locked").c_str(), 0);
  ::chmod((scratch / "tree/secret.txt").c_str(), 0);
  // The user must reach the scratch folder and write the copy.
  ::chmod(scratch.path().c_str(), 0777);
  std::vector<std::string> argv = {dravelBinary(), scratch / "tree", scratch / "copy", "-c", "1"};
  if (const std::string reason = asNobody(argv); !reason.empty()) GTEST_SKIP() << reason;
  CommandOptions options;
  options.timeout = seconds(120);
  const CommandResult result = runCommand(argv, options);
  ASSERT_FALSE(result.timedOut);
  EXPECT_NE(result.status, 0) << result.out;
  EXPECT_LT(result.status, 128) << result.out;
  EXPECT_NE(result.out.find(scratch / "tree/locked"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("secret.txt"), std::string::npos) << result.out;
  expectWholeLogLines(result.out);
  EXPECT_EQ(result.err, "");
}

// Copies 2,000 small files in 20 folders to `target` with 32 transfers at once: every file
// must arrive, the run must end on its own and leave no process behind.
void copyTwoThousandFiles(const ScratchDir& scratch, const std::string& target,
                          const std::string& copiedTree, const std::vector<std::string>& env) {
  constexpr int kFiles = 2000;
  for (int i = 0; i < kFiles; ++i) {
    writeFile(scratch / ("tree/d" + std::to_string(i % 20) + "/f" + std::to_string(i)),
              std::string(static_cast<size_t>(100 + i % 997), static_cast<char>('a' + i % 26)));
  }
  BackgroundRun run({dravelBinary(), scratch / "tree", target, "-c", "32"}, env);
  const int status = run.wait(std::chrono::minutes(20));
  ASSERT_NE(status, -1) << "the run hung";
  const std::string out = run.out();
  EXPECT_EQ(status, 0) << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
  expectSameTree(scratch / "tree", copiedTree);
  EXPECT_NE(out.find("transferred 2000 files"), std::string::npos);
  EXPECT_TRUE(run.leftBehind(seconds(2)).empty());
}

TEST(TransferLoad, TwoThousandFilesLocallyWithThirtyTwoAtOnce) {
  if (quickMode()) GTEST_SKIP() << "load test: skipped in quick mode";
  ScratchDir scratch;
  copyTwoThousandFiles(scratch, scratch / "copy", scratch / "copy/tree", {});
}

TEST(TransferLoad, TwoThousandFilesRemotelyWithThirtyTwoAtOnce) {
  if (quickMode()) GTEST_SKIP() << "load test: skipped in quick mode";
  SshLab lab;
  const ScratchDir& scratch = lab.scratch();
  copyTwoThousandFiles(scratch, std::string(SshLab::kHost) + ":" + (scratch / "copy"),
                       scratch / "copy/tree", lab.environment());
}

TEST(TransferFault, CtrlCDuringRemoteTransfersLeavesNothingRunning) {
  SshLab lab;
  const ScratchDir& scratch = lab.scratch();
  for (int i = 0; i < 30; ++i) {
    writeFile(scratch / ("tree/file_" + std::to_string(100 + i)), std::string(1 << 20, 'r'));
  }
  BackgroundRun run({dravelBinary(), scratch / "tree",
                     std::string(SshLab::kHost) + ":" + (scratch / "copy"), "-c", "4"},
                    lab.environment());
  ASSERT_NE(run.waitForDescendant("rsync", "file_", seconds(60)).pid, 0) << run.out();
  std::this_thread::sleep_for(milliseconds(500));
  ASSERT_EQ(::kill(-run.pid(), SIGINT), 0);
  const int status = run.wait(seconds(60));
  ASSERT_NE(status, -1) << run.out();
  EXPECT_EQ(status, 128 + SIGINT) << run.out();
  const std::vector<ProcessInfo> left = run.leftBehind(seconds(2));
  EXPECT_TRUE(left.empty()) << describe(left);
  expectWholeLogLines(run.out());
}

}  // namespace
}  // namespace dravel::testing
