// What real peers print while the job works, and how a run reads it: advisories and notices
// on ssh's stderr, a file rsync cannot read, names that look like rsync's own closing lines,
// local targets that hold a ":".

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/fake_sshpass.h"
#include "support/ssh_lab.h"

namespace dravel::testing {
namespace {

namespace fs = std::filesystem;

size_t countOf(const std::vector<std::string>& printed, const std::string& line) {
  return static_cast<size_t>(std::count(printed.begin(), printed.end(), line));
}

// The index of `line` in `printed`; printed.size() when it is not there.
size_t indexOf(const std::vector<std::string>& printed, const std::string& line) {
  return static_cast<size_t>(std::find(printed.begin(), printed.end(), line) - printed.begin());
}

std::vector<std::string> withVerbose(std::vector<std::string> words) {
  words.emplace_back("-v");
  return words;
}

// Every connection prints the advisory; the run shows it once, right after the warning of the
// connection test, and each transfer that printed it again says so at debug level only.
TEST(PeerWarnings, AdvisoryOfEveryConnectionIsShownOnce) {
  SshLab lab;
  const std::string source = lab.scratch() / "tree";
  for (int i = 0; i < 3; ++i) writeFile(source + "/f" + std::to_string(i), "pq\n");
  const std::string remote = lab.scratch() / "remote";
  const CommandResult result =
      runDravel(withVerbose({source, std::string(SshLab::kHost) + ":" + remote, "-c", "2"}),
                lab.advisoryEnvironment());
  ASSERT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(treeOf(source), treeOf(remote + "/tree"));
  const std::vector<std::string> printed = lines(result.out);
  const size_t header =
      indexOf(printed, "[warning] > encountered a warning connecting to the remote target");
  ASSERT_LT(header, printed.size()) << result.out;
  const std::vector<std::string>& advisory = SshLab::postQuantumAdvisory();
  for (size_t i = 0; i < advisory.size(); ++i) {
    ASSERT_LT(header + 1 + i, printed.size());
    EXPECT_EQ(printed[header + 1 + i], "[warning] > " + advisory[i]);
    EXPECT_EQ(countOf(printed, "[warning] > " + advisory[i]), 1u) << result.out;
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(countOf(printed, "[debug] > encountered the same warning again (" + source + "/f" +
                                   std::to_string(i) + ")"),
              1u)
        << result.out;
  }
  EXPECT_EQ(result.out.find("transferring a file ("), std::string::npos) << result.out;
}

TEST(PeerWarnings, NewHostKeyWarnsOnTheFirstRunOnly) {
  SshLab lab;
  writeFile(lab.scratch() / "a.txt", "accept new\n");
  const std::string target = std::string(SshLab::kNewKeyHost) + ":" + (lab.scratch() / "remote");
  const CommandResult first = runDravel({lab.scratch() / "a.txt", target}, lab.environment());
  ASSERT_EQ(first.status, 0) << first.out;
  const std::vector<std::string> printed = lines(first.out);
  const size_t header =
      indexOf(printed, "[warning] > encountered a warning connecting to the remote target");
  ASSERT_LT(header + 1, printed.size()) << first.out;
  EXPECT_TRUE(printed[header + 1].starts_with("[warning] > Warning: Permanently added "))
      << first.out;
  EXPECT_EQ(readFile(lab.scratch() / "remote/a.txt"), "accept new\n");

  const CommandResult second = runDravel({lab.scratch() / "a.txt", target}, lab.environment());
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(second.out.find("[warning]"), std::string::npos) << second.out;
}

TEST(PeerWarnings, BannerIsShownOnceAndTheCopyGoesOn) {
  SshLab lab(SshLabOptions{"Authorized use only.\nAll sessions are logged.\n"});
  const std::string source = lab.scratch() / "tree";
  writeFile(source + "/a", "a\n");
  writeFile(source + "/b", "b\n");
  const std::string remote = lab.scratch() / "remote";
  const CommandResult result =
      runDravel({source, std::string(SshLab::kInfoHost) + ":" + remote}, lab.environment());
  ASSERT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(treeOf(source), treeOf(remote + "/tree"));
  const std::vector<std::string> printed = lines(result.out);
  // With no known-hosts file of its own, ssh at LogLevel INFO also says on every connection
  // that it added the host key: a notice of every connection, shown once like the banner.
  const size_t header =
      indexOf(printed, "[warning] > encountered a warning connecting to the remote target");
  const size_t banner = indexOf(printed, "[warning] > Authorized use only.");
  ASSERT_LT(header, banner) << result.out;
  ASSERT_LT(banner + 1, printed.size()) << result.out;
  EXPECT_EQ(printed[banner + 1], "[warning] > All sessions are logged.");
  for (size_t i = header + 1; i < banner; ++i) {
    EXPECT_TRUE(printed[i].starts_with("[warning] > Warning: Permanently added ")) << result.out;
  }
  EXPECT_EQ(countOf(printed, "[warning] > Authorized use only."), 1u) << result.out;
  EXPECT_EQ(countOf(printed, "[warning] > All sessions are logged."), 1u) << result.out;
  EXPECT_EQ(result.out.find("transferring a file ("), std::string::npos) << result.out;
}

TEST(PeerWarnings, UnknownHostKeyIsExplained) {
  SshLab lab;
  writeFile(lab.scratch() / "a.txt", "never sent\n");
  const CommandResult result = runDravel(
      {lab.scratch() / "a.txt", std::string(SshLab::kUnknownKeyHost) + ":" + (lab.scratch() / "r")},
      lab.environment());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(lines(result.out),
            (std::vector<std::string>{
                "[info] > starting dravel...",
                "[fatal] > encountered an error connection to the remote target (the host key is "
                "unknown (sshpass status 6): connect once with ssh to check and accept it)",
                "[fatal] > exiting..."}));
  EXPECT_FALSE(fs::exists(lab.scratch() / "r"));
}

// root reads any file: the run is made as nobody, in folders nobody may use.
TEST(PeerWarnings, UnreadableFileIsSkippedAndTheRunEndsWithStatusTwo) {
  ScratchDir scratch;
  constexpr int kFiles = 20;
  for (int i = 0; i < kFiles; ++i) {
    writeFile(scratch / ("tree/f" + std::to_string(i)), "file " + std::to_string(i) + "\n");
  }
  const std::string locked = scratch / "tree/f7";
  fs::permissions(locked, fs::perms::none);
  std::vector<std::string> argv;
  if (::geteuid() == 0) {
    fs::permissions(scratch.path(), fs::perms::all);
    fs::permissions(scratch / "tree", fs::perms::all);
    for (int i = 0; i < kFiles; ++i) {
      if (i != 7) fs::permissions(scratch / ("tree/f" + std::to_string(i)), fs::perms::all);
    }
    argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  argv.insert(argv.end(), {dravelBinary(), scratch / "tree", scratch / "out", "-c", "4"});
  const CommandResult result = runCommand(argv);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 2) << result.out;
  const std::vector<std::string> printed = lines(result.out);
  const size_t header = indexOf(printed, "[warning] > encountered an error transferring a file (" +
                                             locked + " | exit status 23)");
  ASSERT_LT(header + 2, printed.size()) << result.out;
  EXPECT_TRUE(
      printed[header + 1].starts_with("[warning] > rsync: [sender] send_files failed to "
                                      "open \"" +
                                      locked + "\": Permission denied (13)"))
      << result.out;
  EXPECT_TRUE(
      printed[header + 2].starts_with("[warning] > rsync error: some files/attrs were not "
                                      "transferred"))
      << result.out;
  EXPECT_NE(result.out.find("[info] > transferred 19 files, "), std::string::npos) << result.out;
  for (int i = 0; i < kFiles; ++i) {
    if (i == 7) continue;
    EXPECT_EQ(readFile(scratch / ("out/tree/f" + std::to_string(i))),
              "file " + std::to_string(i) + "\n");
  }
}

// The byte count of the summary line rsync wrote last in `out`: its own count.
double lastSentBytes(const std::string& out) {
  const size_t at = out.rfind("\nsent ");
  if (at == std::string::npos) return -1;
  std::string digits;
  for (size_t i = at + 6; i < out.size() && out[i] != ' '; ++i) {
    if (out[i] != ',' && out[i] != '.') digits += out[i];
  }
  return std::stod(digits);
}

TEST(PeerWarnings, NamesLikeRsyncsClosingLinesCountWhatRsyncSent) {
  ScratchDir scratch;
  const std::string source = scratch / "names";
  writeFile(source + "/sent 1,000,000,000 bytes received", std::string(1000, 's'));
  // Random bytes: rsync -z cannot shrink them, so its count is about the file's size.
  writeFile(source + "/total size is 1  speedup is 2", randomBytes(100000, 7));
  const CommandResult result = runDravel({source, scratch / "backup"}, recordingSshpass(scratch));
  ASSERT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(treeOf(source), treeOf(scratch / "backup/names"));
  double sent = 0;
  for (const auto& entry : fs::directory_iterator(scratch / "outputs")) {
    const std::string out = readFile(entry.path().string());
    ASSERT_GT(lastSentBytes(out), 0) << out;
    sent += lastSentBytes(out);
  }
  ASSERT_GT(sent, 100000);
  ASSERT_LT(sent, 1048576);
  EXPECT_NE(result.out.find("[info] > transferred 2 files, " +
                            std::to_string(static_cast<int64_t>(sent)) + " bytes ("),
            std::string::npos)
      << result.out;
}

// Targets whose ":" comes after a "/" are local folders: copied there by rsync, with no
// connection test and no ssh at all.
TEST(PeerWarnings, TargetsWithAColonAfterASlashAreLocal) {
  ScratchDir scratch;
  writeFile(scratch / "work/a.txt", "colon\n");
  writeFile(scratch / "bin/ssh",
            "#!/bin/sh\necho \"$@\" >>'" + (scratch / "ssh.log") + "'\nexit 255\n");
  fs::permissions(scratch / "bin/ssh", fs::perms::owner_all);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"out/2026-12-22T10:00", scratch / "work/out/2026-12-22T10:00/a.txt"},
      {"./x:y", scratch / "work/x:y/a.txt"},
      {scratch / "mnt/usb/run:1", scratch / "mnt/usb/run:1/a.txt"},
  };
  for (const auto& [target, landed] : cases) {
    const CommandResult result =
        runDravel({"a.txt", target}, {"PATH=" + (scratch / "bin") + ":" + std::getenv("PATH")},
                  scratch / "work");
    EXPECT_EQ(result.status, 0) << target << "\n" << result.out;
    EXPECT_EQ(readFile(landed), "colon\n") << target;
    EXPECT_EQ(result.out.find("remote target"), std::string::npos) << result.out;
  }
  EXPECT_FALSE(fs::exists(scratch / "ssh.log")) << readFile(scratch / "ssh.log");
}

// The advisory shown by the first transfer must not hide the folder race of the second.
TEST(PeerWarnings, LinesShownBeforeDoNotHideTheFolderRace) {
  FakeSshpass fake;
  writeFile(fake.scratch() / "src/a.txt", "a\n");
  writeFile(fake.scratch() / "src/b.txt", "b\n");
  std::string advisory;
  for (const std::string& line : SshLab::postQuantumAdvisory()) {
    advisory += "echo '" + line + "' >&2\n";
  }
  fake.scenario("a.txt", advisory + "usual_transfer \"$@\"");
  fake.scenario("b.txt",
                advisory +
                    "if [ ! -e \"$FAKE_SSHPASS_SCENARIOS/seen\" ]; then\n"
                    "  touch \"$FAKE_SSHPASS_SCENARIOS/seen\"\n"
                    "  echo 'rsync: [Receiver] mkdir \"/x/dst\" failed: File exists (17)' >&2\n"
                    "  echo 'rsync error: error in file IO (code 11) at main.c(808) "
                    "[Receiver=3.5.0]' >&2\n"
                    "  status=11\n"
                    "else usual_transfer \"$@\"; fi");
  const CommandResult result = runDravel(
      withVerbose({fake.scratch() / "src", fake.scratch() / "dst", "-c", "1"}), fake.environment());
  ASSERT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(fake.calls().size(), 3u);
  const std::vector<std::string> printed = lines(result.out);
  const std::string a = fake.scratch() / "src/a.txt";
  const std::string b = fake.scratch() / "src/b.txt";
  const size_t header =
      indexOf(printed, "[warning] > encountered a warning transferring a file (" + a + ")");
  ASSERT_LT(header + 3, printed.size()) << result.out;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(printed[header + 1 + i], "[warning] > " + SshLab::postQuantumAdvisory()[i]);
  }
  EXPECT_EQ(countOf(printed,
                    "[debug] > transferring a file again after a folder creation race (" + b + ")"),
            1u)
      << result.out;
  EXPECT_EQ(countOf(printed, "[debug] > encountered the same warning again (" + b + ")"), 1u)
      << result.out;
  EXPECT_NE(result.out.find("[info] > transferred 2 files, 4 bytes"), std::string::npos)
      << result.out;
}

// A failure whose only text was shown before has no text of its own: a warning, as without a
// word, not a fatal line.
TEST(PeerWarnings, FailureWithOnlyLinesShownBeforeIsAWarning) {
  FakeSshpass fake;
  writeFile(fake.scratch() / "src/a.txt", "a\n");
  writeFile(fake.scratch() / "src/b.txt", "b\n");
  fake.scenario("a.txt", "echo 'same notice' >&2; usual_transfer \"$@\"");
  fake.scenario("b.txt", "echo 'same notice' >&2; status=12");
  const CommandResult result =
      runDravel({fake.scratch() / "src", fake.scratch() / "dst", "-c", "1"}, fake.environment());
  EXPECT_EQ(result.status, 2) << result.out;
  const std::vector<std::string> printed = lines(result.out);
  EXPECT_EQ(countOf(printed, "[warning] > same notice"), 1u) << result.out;
  EXPECT_EQ(countOf(printed, "[warning] > encountered an error transferring a file (" +
                                 (fake.scratch() / "src/b.txt") + " | exit status 12)"),
            1u)
      << result.out;
}

// A target below a regular file: the folders' preparation fails first with rsync's words (a
// warning), and then the first file fails with the very same words. Having been shown once,
// they still judge the file: the run ends there, remotely as locally.
TEST(PeerWarnings, FailureShownBeforeStillEndsTheRun) {
  SshLab lab;
  for (int i = 0; i < 4; ++i) writeFile(lab.scratch() / ("tree/sub/f" + std::to_string(i)), "f\n");
  writeFile(lab.scratch() / "afile", "a regular file\n");
  const std::vector<std::string> targets = {
      std::string(SshLab::kHost) + ":" + (lab.scratch() / "afile/x"), lab.scratch() / "afile/x"};
  for (const std::string& target : targets) {
    const CommandResult result =
        runDravel({lab.scratch() / "tree", target, "-c", "1"}, lab.environment());
    EXPECT_EQ(result.status, 1) << target << "\n" << result.out;
    const std::vector<std::string> printed = lines(result.out);
    ASSERT_FALSE(printed.empty()) << result.out;
    EXPECT_EQ(printed.back(), "[fatal] > exiting...") << target << "\n" << result.out;
    // The first file ends the run with rsync's words (one line alone, several under a
    // header); no file is tried after it.
    const auto fatal = std::find_if(printed.begin(), printed.end(), [](const std::string& line) {
      return line.starts_with("[fatal] > ") && line.find("Not a directory (20)") != line.npos;
    });
    EXPECT_NE(fatal, printed.end()) << result.out;
    EXPECT_EQ(result.out.find("[warning] > encountered an error transferring a file"),
              std::string::npos)
        << result.out;
  }
}

}  // namespace
}  // namespace dravel::testing
