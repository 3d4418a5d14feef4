// A backup key that may only run rsync below one folder (rrsync as the key's forced command in
// authorized_keys, as backup servers and NAS set them up): the connection test's command is
// refused in words, and rsync's protected arguments (-s) are refused too.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/path.h"
#include "support/command.h"
#include "support/ssh_lab.h"

namespace dravel::testing {
namespace {

constexpr const char* kRrsync = "/usr/bin/rrsync";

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
