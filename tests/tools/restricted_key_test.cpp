// A backup key that may only run rsync below one folder (rrsync as the key's forced command in
// authorized_keys, as backup servers and NAS set them up): the connection test's command is
// refused in words, and rsync's protected arguments (-s) are refused too. rrsync's lock, held
// for minutes by a first file on a slow link, makes the other files wait for it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/path.h"
#include "support/bullseye_rsync.h"
#include "support/command.h"
#include "support/link_forwarder.h"
#include "support/ssh_lab.h"

namespace dravel::testing {
namespace {

constexpr const char* kRrsync = "/usr/bin/rrsync";

bool quickMode() {
  const char* quick = std::getenv("DRAVEL_QUICK");
  return quick != nullptr && std::string(quick) == "1";
}

// The lab with its key limited to rsync below a folder of the test's own, and a tree to copy.
class RestrictedKey : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kRrsync)) GTEST_SKIP() << kRrsync << " is not installed";
    const std::string root = tree_.path();
    writeFile(root + "/top.txt", "top\n");
    writeFile(root + "/#notes/deep/a.txt", "a\n");
    writeFile(root + "/sub dir/b.txt", "b\n");
    ASSERT_EQ(::chmod((root + "/#notes").c_str(), 0700), 0);
  }
  // Starts the lab with the key's command `rrsync OPTIONS DIR`. By default rrsync lets one
  // rsync of the key run at a time; -no-lock lets several run together.
  void startLab(const std::string& options) {
    SshLabOptions lab;
    lab.forcedCommand = std::string(kRrsync) + " " + options + " " + allowed_.path();
    lab_.emplace(lab);
  }
  // Copies the tree to `folder` on the lab's host with `concurrency` transfers at once.
  CommandResult copyTo(const std::string& folder, const std::string& concurrency) const {
    return runDravel({tree_.path(), std::string(SshLab::kHost) + ":" + folder, "-c", concurrency},
                     lab_->environment());
  }
  // What arrived in `folder`, and the tree's own files.
  std::map<std::string, std::string> arrived(const std::string& folder) const {
    return treeOf(allowed_ / folder + "/" + platform::baseName(tree_.path()));
  }
  std::map<std::string, std::string> sent() const { return treeOf(tree_.path()); }

  ScratchDir tree_;
  ScratchDir allowed_;
  std::optional<SshLab> lab_;
};

std::vector<std::string> namesOf(const std::map<std::string, std::string>& tree) {
  std::vector<std::string> names;
  names.reserve(tree.size());
  for (const auto& [name, content] : tree) names.push_back(name);
  return names;
}

// How long a first file holds rrsync's lock, on a link that carries each connection's bytes at
// a fixed rate.
struct HeldLock {
  std::string name;
  std::chrono::seconds held;
  std::string concurrency;
  bool slow;  // left out of the quick runs
};

void PrintTo(const HeldLock& c, std::ostream* out) { *out << c.name; }

class LockHeldByAFirstFile : public RestrictedKey,
                             public ::testing::WithParamInterface<HeldLock> {};

// The files that wait for the lock go again when the first file has ended, however long it
// takes, and only then: every file arrives with the one warning, and the server sees about
// one rsync per file, not one every few hundred milliseconds.
TEST_P(LockHeldByAFirstFile, EveryFileWaitsForItsTurn) {
  const HeldLock& c = GetParam();
  if (c.slow && quickMode()) GTEST_SKIP() << "a long test, left out of the quick runs";
  constexpr double kRate = 64 * 1024;
  // The first file in the scan's order, and the files after it.
  ScratchDir tree;
  const auto bigSize = static_cast<size_t>(kRate * static_cast<double>(c.held.count()));
  writeFile(tree / "a/big.bin", randomBytes(bigSize, 11));
  constexpr int kSmallFiles = 6;
  for (int i = 0; i < kSmallFiles; ++i) writeFile(tree / ("b/f" + std::to_string(i)), "b\n");
  // The key's command notes every rsync the server starts before rrsync runs it.
  ScratchDir server;
  const std::string started = server / "started";
  const std::string command = server / "command";
  writeFile(command, "#!/bin/sh\necho \"$SSH_ORIGINAL_COMMAND\" >>" + started + "\nexec " +
                         kRrsync + " " + allowed_.path() + "\n");
  ASSERT_EQ(::chmod(command.c_str(), 0755), 0);
  SshLabOptions options;
  options.forcedCommand = command;
  lab_.emplace(options);
  const LinkForwarder link(lab_->port(), std::chrono::milliseconds(10), kRate);
  lab_->addHost("slow", link.port());

  const auto begun = std::chrono::steady_clock::now();
  const CommandResult result = runDravel({tree.path(), "slow:backup", "-c", c.concurrency},
                                         lab_->environment(), {}, c.held + std::chrono::minutes(3));
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  // Compared by names first: a megabyte of file in a failure's text says nothing.
  const std::map<std::string, std::string> copied =
      treeOf(allowed_ / "backup/" + platform::baseName(tree.path()));
  const std::map<std::string, std::string> source = treeOf(tree.path());
  EXPECT_EQ(namesOf(copied), namesOf(source)) << result.out;
  EXPECT_TRUE(copied == source) << result.out;
  const std::vector<std::string> printed = lines(result.out);
  EXPECT_EQ(std::count(printed.begin(), printed.end(),
                       "[warning] > the remote side runs one rsync at a time for this login: "
                       "going on one file at a time"),
            1)
      << result.out;
  EXPECT_EQ(result.err, "");
  // The lock was held as long as the case says.
  EXPECT_GE(took, c.held) << result.out;
  // The connection test, the two folder passes, each file, and for each file that waited a
  // refused try or two.
  EXPECT_LE(lines(readFile(started)).size(), 3u + 1u + 3u * kSmallFiles) << readFile(started);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LockHeldByAFirstFile,
    ::testing::Values(HeldLock{"ThreeMinutes", std::chrono::minutes(3), "2", true},
                      HeldLock{"TwentyFiveSeconds", std::chrono::seconds(25), "3", false}),
    [](const auto& info) { return info.param.name; });

TEST_F(RestrictedKey, TreeArrivesInAPlainTargetFolder) {
  startLab("-no-lock");
  const CommandResult result = copyTo("backup/2026", "3");
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(arrived("backup/2026"), sent()) << result.out;
  struct stat status {};
  const std::string notes =
      allowed_ / "backup/2026/" + platform::baseName(tree_.path()) + "/#notes";
  ASSERT_EQ(::stat(notes.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  // The refusal of the test's command is shown once, as a warning, and the run goes on.
  const std::vector<std::string> printed = lines(result.out);
  const auto refused = std::find_if(printed.begin(), printed.end(), [](const std::string& line) {
    return line.starts_with("[warning] > encountered a warning connecting to the remote target");
  });
  ASSERT_NE(refused, printed.end()) << result.out;
  EXPECT_NE(
      std::find_if(refused, printed.end(),
                   [](const std::string& line) {
                     return line.starts_with("[warning] > ") &&
                            line.ends_with("rrsync error: SSH_ORIGINAL_COMMAND does not run rsync");
                   }),
      printed.end())
      << result.out;
  EXPECT_NE(result.out.find("[info] > transferred 3 files"), std::string::npos) << result.out;
}

// Debian 11's rrsync refuses the test's command with status 255, the status of ssh's own
// failures, and with words of its own: the run goes on as with a later rrsync.
TEST_F(RestrictedKey, TreeArrivesThroughDebian11sRrsync) {
  SshLabOptions lab;
  lab.forcedCommand = bullseyeRrsync() + " " + allowed_.path();
  lab_.emplace(lab);
  const CommandResult result = copyTo("backup", "3");
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(arrived("backup"), sent()) << result.out;
  const std::vector<std::string> printed = lines(result.out);
  const auto refused = std::find(printed.begin(), printed.end(),
                                 "[warning] > encountered a warning connecting to the remote "
                                 "target (the remote side refused the test's command | exit "
                                 "status 255)");
  ASSERT_NE(refused, printed.end()) << result.out;
  EXPECT_NE(std::find_if(refused, printed.end(),
                         [](const std::string& line) {
                           return line.starts_with("[warning] > ") &&
                                  line.ends_with(
                                      "rrsync: SSH_ORIGINAL_COMMAND='\'exit\'' is not "
                                      "rsync");
                         }),
            printed.end())
      << result.out;
  EXPECT_NE(result.out.find("[info] > transferred 3 files"), std::string::npos) << result.out;
}

// rrsync's own lock, which lets one rsync of the key run at a time: one transfer at a time
// gets the tree through; with several at once, the first refusal makes the run go on one file
// at a time, with one warning, and every file arrives.
TEST_F(RestrictedKey, TreeArrivesThroughTheLockOfOneRsyncAtATime) {
  // A file that is still on its way when the next ones start.
  writeFile(tree_ / "0big.bin", randomBytes(24 << 20, 7));
  for (int i = 0; i < 4; ++i) writeFile(tree_ / ("more/f" + std::to_string(i)), "more\n");
  startLab("");
  const std::string warning =
      "[warning] > the remote side runs one rsync at a time for this login: going on one file "
      "at a time";
  for (const std::string concurrency : {"1", "4"}) {
    const CommandResult result = copyTo("backup-" + concurrency, concurrency);
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(arrived("backup-" + concurrency), sent()) << result.out;
    const std::vector<std::string> printed = lines(result.out);
    EXPECT_EQ(std::count(printed.begin(), printed.end(), warning), concurrency == "1" ? 0 : 1)
        << result.out;
  }
}

TEST_F(RestrictedKey, TargetFolderThatNeedsProtectedArgumentsEndsTheRunSayingWhy) {
  startLab("-no-lock");
  const CommandResult result = copyTo("back up", "2");
  EXPECT_EQ(result.status, 1) << result.out;
  const std::vector<std::string> printed = lines(result.out);
  ASSERT_FALSE(printed.empty());
  EXPECT_EQ(printed.back(), "[fatal] > exiting...");
  EXPECT_NE(std::find_if(printed.begin(), printed.end(),
                         [](const std::string& line) {
                           return line.starts_with("[fatal] > ") &&
                                  line.find("option -s has been disabled") != line.npos;
                         }),
            printed.end())
      << result.out;
  EXPECT_TRUE(arrived("back up").empty());
}

}  // namespace
}  // namespace dravel::testing
