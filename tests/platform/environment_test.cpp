/*
 * Checks that the environment handed to child processes keeps only the absolute entries of PATH
 * and leaves the other variables as they are. The first two tests feed plain strings to the
 * functions and compare the results. The last one runs the whole program from a folder full of
 * decoys, once locally and once over ssh, and looks at both the copied tree and the marks a decoy
 * would leave.
 */
#include "platform/environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/ssh_lab.h"

namespace dravel::platform {
namespace {

namespace fs = std::filesystem;

TEST(AbsoluteSearchPath, KeepsOnlyAbsoluteEntries) {
  struct Case {
    std::string path;
    std::string kept;
  };
  // An empty entry counts as the current folder wherever it stands: in front, between two colons
  // or at the end. "~/bin" goes too, as only a shell expands the tilde, while a space inside an
  // absolute entry does not split it.
  const Case cases[] = {
      {"/usr/bin:/bin", "/usr/bin:/bin"},
      {":/usr/bin:/bin", "/usr/bin:/bin"},
      {"/usr/bin::/bin", "/usr/bin:/bin"},
      {"/usr/bin:/bin:", "/usr/bin:/bin"},
      {".:bin:./tools:../x:/opt/x y/bin", "/opt/x y/bin"},
      {"~/bin:/usr/local/bin", "/usr/local/bin"},
      {"/", "/"},
      {"", ""},
      {":", ""},
      {"relative", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(absoluteSearchPath(c.path), c.kept) << c.path;
}

TEST(ChildEnvironment, CleansPathAndKeepsEverythingElse) {
  // NOT_PATH and PATHS hold values that cleaning would change, so they show that the name must
  // match in full, not by its end or its start. The null pointer ends the list, as in environ.
  const char* const environment[] = {
      "HOME=/root", "PATH=:/usr/bin:bin:/bin", "LANG=C.UTF-8", "NOT_PATH=:.", "PATHS=:", "EMPTY=",
      nullptr};
  EXPECT_EQ(childEnvironmentOf(environment),
            (std::vector<std::string>{"HOME=/root", "PATH=/usr/bin:/bin", "LANG=C.UTF-8",
                                      "NOT_PATH=:.", "PATHS=:", "EMPTY="}));
  // An empty PATH would be the current folder: a PATH with nothing absolute left goes.
  const char* const relativeOnly[] = {"A=1", "PATH=.:bin:", nullptr};
  EXPECT_EQ(childEnvironmentOf(relativeOnly), (std::vector<std::string>{"A=1"}));
  const char* const none[] = {nullptr};
  EXPECT_TRUE(childEnvironmentOf(none).empty());
}

// Scripts named `names` in `folder` that, if ever run, leave a mark and fail.
void plantDecoys(const std::string& folder, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    testing::writeFile(path, "#!/bin/sh\ntouch '" + folder + "/ran-" + name + "'\nexit 1\n");
    // Without the execute bit a PATH search would pass over the decoy, and the test would succeed
    // without proving anything.
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
}

// PATH begins with an empty entry (the current folder), which holds an rsync and an ssh of
// its own: dravel's children must never run them, locally or over ssh.
TEST(ChildEnvironment, ProgramsInTheCurrentFolderAreNeverRun) {
  testing::ScratchDir scratch;
  const std::string cwd = scratch / "cwd";
  plantDecoys(cwd, {"rsync", "ssh"});
  testing::writeFile(scratch / "tree/a.txt", "a\n");
  testing::writeFile(scratch / "tree/sub/b.txt", "b\n");
  const testing::CommandResult local =
      testing::runDravel({scratch / "tree", scratch / "copy"}, {"PATH=:/usr/bin:/bin"}, cwd);
  EXPECT_EQ(local.status, 0) << local.out;
  EXPECT_NE(local.out.find("[info] > transferred 2 files"), std::string::npos) << local.out;
  // The source folder itself is copied, not just its contents, so the tree appears as copy/tree.
  EXPECT_EQ(testing::treeOf(scratch / "tree"), testing::treeOf(scratch / "copy/tree"));
  EXPECT_FALSE(fs::exists(cwd + "/ran-rsync"));

  testing::SshLab lab;
  std::vector<std::string> env = lab.environment();
  // The lab's folder comes right after the empty entry: if that entry survived the cleaning, the
  // decoys in cwd would be found first.
  env.push_back("PATH=:" + lab.binDir() + ":/usr/bin:/bin");
  const std::string remote = lab.scratch() / "remote";
  const testing::CommandResult overSsh = testing::runDravel(
      {scratch / "tree", std::string(testing::SshLab::kHost) + ":" + remote}, env, cwd);
  EXPECT_EQ(overSsh.status, 0) << overSsh.out;
  EXPECT_EQ(testing::treeOf(scratch / "tree"), testing::treeOf(remote + "/tree"));
  EXPECT_FALSE(fs::exists(cwd + "/ran-rsync"));
  EXPECT_FALSE(fs::exists(cwd + "/ran-ssh"));
}

}  // namespace
}  // namespace dravel::platform
