// A backup key that may only run rsync below one folder (rrsync as the key's forced command in
// authorized_keys, as backup servers and NAS set them up): the connection test's command is
// refused in words, and rsync's protected arguments (-s) are refused too.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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
    SshLabOptions options;
    options.forcedCommand = std::string(kRrsync) + " " + allowed_.path();
    lab_.emplace(options);
    const std::string root = lab_->scratch() / "tree";
    writeFile(root + "/top.txt", "top\n");
    writeFile(root + "/#notes/deep/a.txt", "a\n");
    writeFile(root + "/sub dir/b.txt", "b\n");
    ASSERT_EQ(::chmod((root + "/#notes").c_str(), 0700), 0);
  }
  // Copies the tree to `folder` on the lab's host.
  CommandResult copyTo(const std::string& folder) const {
    return runDravel(
        {lab_->scratch() / "tree", std::string(SshLab::kHost) + ":" + folder, "-c", "2"},
        lab_->environment());
  }

  ScratchDir allowed_;
  std::optional<SshLab> lab_;
};

TEST_F(RestrictedKey, TreeArrivesInAPlainTargetFolder) {
  const CommandResult result = copyTo("backup/2026");
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(treeOf(allowed_ / "backup/2026/tree"), treeOf(lab_->scratch() / "tree")) << result.out;
  struct stat status {};
  ASSERT_EQ(::stat((allowed_ / "backup/2026/tree/#notes").c_str(), &status), 0);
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

TEST_F(RestrictedKey, TargetFolderThatNeedsProtectedArgumentsEndsTheRunSayingWhy) {
  const CommandResult result = copyTo("back up");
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
  EXPECT_FALSE(std::filesystem::exists(allowed_ / "back up/tree/top.txt"));
}

}  // namespace
}  // namespace dravel::testing
