// A backup key that may only run rsync below one folder (rrsync as the key's forced command in
// authorized_keys, as backup servers and NAS set them up): the connection test's command is
// refused in words, and rsync's protected arguments (-s) are refused too.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/ssh_lab.h"

namespace dravel::testing {
namespace {

constexpr const char* kRrsync = "/usr/bin/rrsync";

// The lab with its key limited to rsync below `allowed`.
SshLabOptions restrictedTo(const std::string& allowed) {
  SshLabOptions options;
  options.forcedCommand = std::string(kRrsync) + " " + allowed;
  return options;
}

void writeTree(const std::string& root) {
  writeFile(root + "/top.txt", "top\n");
  writeFile(root + "/#notes/deep/a.txt", "a\n");
  writeFile(root + "/sub dir/b.txt", "b\n");
  ASSERT_EQ(::chmod((root + "/#notes").c_str(), 0700), 0);
}

TEST(RestrictedKey, TreeArrivesInAPlainTargetFolder) {
  if (!std::filesystem::exists(kRrsync)) GTEST_SKIP() << kRrsync << " is not installed";
  ScratchDir allowed;
  SshLab lab(restrictedTo(allowed.path()));
  writeTree(lab.scratch() / "tree");
  const CommandResult result =
      runDravel({lab.scratch() / "tree", std::string(SshLab::kHost) + ":backup/2026", "-c", "2"},
                lab.environment());
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(treeOf(allowed / "backup/2026/tree"), treeOf(lab.scratch() / "tree")) << result.out;
  struct stat status {};
  ASSERT_EQ(::stat((allowed / "backup/2026/tree/#notes").c_str(), &status), 0);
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

TEST(RestrictedKey, TargetFolderThatNeedsProtectedArgumentsEndsTheRunSayingWhy) {
  if (!std::filesystem::exists(kRrsync)) GTEST_SKIP() << kRrsync << " is not installed";
  ScratchDir allowed;
  SshLab lab(restrictedTo(allowed.path()));
  writeTree(lab.scratch() / "tree");
  const CommandResult result =
      runDravel({lab.scratch() / "tree", std::string(SshLab::kHost) + ":back up", "-c", "2"},
                lab.environment());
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
  EXPECT_FALSE(std::filesystem::exists(allowed / "back up/tree/top.txt"));
}

}  // namespace
}  // namespace dravel::testing
