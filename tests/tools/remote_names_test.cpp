// Remote copies of trees whose names a shell would read: every byte arrives and nothing runs
// on the server, with today's rsync and Debian 11's rsync 3.2.3 on either side, through the
// tests' real sshd. And the target's leading "~": the session's starting folder, not a name.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/bullseye_rsync.h"
#include "support/command.h"
#include "support/fake_sshpass.h"
#include "support/ssh_lab.h"

namespace dravel::testing {
namespace {

namespace fs = std::filesystem;

// Folders whose names a remote shell or rsync's wildcards would read; each holds a file whose
// name is of another kind. Three would run `touch` in the session's starting folder.
const std::vector<std::pair<std::string, std::string>> kFolderAndFile = {
    {"two  spaces", "end space "},
    {" lead space", "it's"},
    {"say \"hi\"", "Tom & Jerry (1980)"},
    {"Tom & Jerry (1980)", "a;b"},
    {"q;touch X;", "a|b"},
    {"a$(touch Y)b", "<in> >out"},
    {"`touch Z`", "$HOME"},
    {"$HOME", "${PATH}x"},
    {"*", "?"},
    {"?", "*"},
    {"[ab]", "[ab]"},
    {"a", "b"},
    {"b", "a"},
    {"back\\slash", "\\n"},
    {"~", "~"},
    {"~x", "~root"},
    {"-x", "-x"},
    {"--help", "--delete"},
    {"tab\there", "t\tt"},
    {"new\nline", "a\nb"},
    {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "na\xc3\xafve \xe2\x82\xac.txt"},
    {"new\nline/q;touch X;/`touch Z`", "f"},
};

// Writes the tree under `root`; returns the folders, relative to `root`.
std::vector<std::string> writeNamesTree(const std::string& root) {
  std::vector<std::string> folders;
  int index = 0;
  for (const auto& [folder, file] : kFolderAndFile) {
    writeFile(root + "/" + folder + "/" + file, "file " + std::to_string(index++) + "\n");
    folders.push_back(folder);
  }
  // The shell's escaping loses the line feed: "a\nb" would land on "ab" and hide it.
  writeFile(root + "/lf/a\nb", "FIRST\n");
  writeFile(root + "/lf/ab", "SECOND\n");
  folders.emplace_back("lf");
  return folders;
}

// The names of what the session's starting folder holds.
std::vector<std::string> entriesOf(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Which rsync runs on each side, and what the user's environment adds.
struct NamesCase {
  std::string name;
  bool oldLocal = false;   // Debian 11's rsync first on the local PATH
  bool oldRemote = false;  // ... and on the PATH of the server's sessions
  std::vector<std::string> env;
  // The tree's folders exist on the target before the run, so that a wildcard read in a
  // name would match them.
  bool foldersExist = false;
};

void PrintTo(const NamesCase& c, std::ostream* out) { *out << c.name; }

// The lab's sessions start in their home, with Debian 11's rsync first on their PATH when the
// case wants it there.
SshLabOptions labOptionsFor(const NamesCase& c) {
  SshLabOptions options;
  options.startInHome = true;
  if (c.oldRemote) options.sessionBinDir = bullseyeRsyncBinDir();
  return options;
}

// The case's environment for dravel: its own entries, and PATH with the lab's ssh first and,
// when the case wants it, Debian 11's rsync before that.
std::vector<std::string> environmentFor(const NamesCase& c, const SshLab& lab) {
  std::vector<std::string> env = c.env;
  env.push_back("PATH=" + (c.oldLocal ? bullseyeRsyncBinDir() + ":" : std::string()) +
                lab.binDir() + ":" + std::getenv("PATH"));
  return env;
}

class RemoteNames : public ::testing::TestWithParam<NamesCase> {};

TEST_P(RemoteNames, ArriveByteForByteAndRunNothing) {
  const NamesCase& c = GetParam();
  SshLab lab(labOptionsFor(c));
  const std::vector<std::string> env = environmentFor(c, lab);

  // The lab shows the fault it guards against: rsync 3.2.3 (or RSYNC_OLD_ARGS) without
  // protection hands the destination to the remote shell, which runs `touch X` before it
  // starts the remote rsync.
  if (c.oldLocal || !c.env.empty()) {
    writeFile(lab.scratch() / "probe.txt", "probe\n");
    CommandOptions probe;
    probe.env = env;
    // execvpe looks the program up on this process's PATH, not on the one it passes on.
    runCommand({c.oldLocal ? bullseyeRsyncBinDir() + "/rsync" : "rsync", "-a", "--mkpath",
                lab.scratch() / "probe.txt",
                std::string(SshLab::kHost) + ":" + (lab.scratch() / "probe/a$(touch X)b/p")},
               probe);
    ASSERT_TRUE(fs::exists(lab.home() + "/X")) << "the lab's shell read no name";
    fs::remove(lab.home() + "/X");
  }

  const std::string source = lab.scratch() / "names";
  const std::vector<std::string> folders = writeNamesTree(source);
  const std::string remote = lab.scratch() / "remote  dir's";
  if (c.foldersExist) {
    for (const std::string& folder : folders) fs::create_directories(remote + "/names/" + folder);
  }
  const CommandResult result =
      runDravel({source, std::string(SshLab::kHost) + ":" + remote, "-c", "8"}, env);
  ASSERT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(treeOf(remote + "/names"), treeOf(source));
  EXPECT_NE(result.out.find("[info] > transferred " + std::to_string(kFolderAndFile.size() + 2) +
                            " files, "),
            std::string::npos)
      << result.out;
  EXPECT_TRUE(entriesOf(lab.home()).empty()) << "something ran in the session's folder";
}

INSTANTIATE_TEST_SUITE_P(
    Rsyncs, RemoteNames,
    ::testing::Values(NamesCase{"TodaysRsync", false, false, {}, false},
                      NamesCase{"TodaysRsyncIntoExistingFolders", false, false, {}, true},
                      NamesCase{"TodaysRsyncWithOldArgs", false, false, {"RSYNC_OLD_ARGS=1"}, true},
                      NamesCase{"Debian11RsyncLocally", true, false, {}, false},
                      NamesCase{
                          "Debian11RsyncOnBothSidesIntoExistingFolders", true, true, {}, true},
                      NamesCase{"Debian11RsyncRemotely", false, true, {}, false}),
    [](const ::testing::TestParamInfo<NamesCase>& info) { return info.param.name; });

// "~" and "~/" in the typed target name the session's starting folder, where an empty path
// lands; a folder of the tree named "~" is a name like any other.
class StartingFolder : public ::testing::TestWithParam<NamesCase> {};

TEST_P(StartingFolder, IsWhereATildeLeads) {
  const NamesCase& c = GetParam();
  SshLab lab(labOptionsFor(c));
  const std::vector<std::string> env = environmentFor(c, lab);
  const std::string host = SshLab::kHost;
  for (const std::string name : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
    writeFile(lab.scratch() / name, name + "\n");
  }
  ASSERT_EQ(runDravel({lab.scratch() / "a.txt", host + ":~/x"}, env).status, 0);
  ASSERT_EQ(runDravel({lab.scratch() / "b.txt", host + ":x"}, env).status, 0);
  ASSERT_EQ(runDravel({lab.scratch() / "c.txt", host + ":~"}, env).status, 0);
  ASSERT_EQ(runDravel({lab.scratch() / "d.txt", host + ":~//x/y"}, env).status, 0);
  EXPECT_EQ(treeOf(lab.home()), (std::map<std::string, std::string>{{"c.txt", "c.txt\n"},
                                                                    {"x/a.txt", "a.txt\n"},
                                                                    {"x/b.txt", "b.txt\n"},
                                                                    {"x/y/d.txt", "d.txt\n"}}));
  EXPECT_FALSE(fs::exists(lab.home() + "/~"));

  writeFile(lab.scratch() / "tree/~/e.txt", "e\n");
  writeFile(lab.scratch() / "tree/~x/f.txt", "f\n");
  ASSERT_EQ(runDravel({lab.scratch() / "tree/", host + ":"}, env).status, 0);
  ASSERT_EQ(runDravel({lab.scratch() / "tree/", host + ":~/z"}, env).status, 0);
  EXPECT_EQ(readFile(lab.home() + "/~/e.txt"), "e\n");
  EXPECT_EQ(readFile(lab.home() + "/~x/f.txt"), "f\n");
  EXPECT_EQ(readFile(lab.home() + "/z/~/e.txt"), "e\n");
  EXPECT_EQ(readFile(lab.home() + "/z/~x/f.txt"), "f\n");
}

INSTANTIATE_TEST_SUITE_P(
    Rsyncs, StartingFolder,
    ::testing::Values(NamesCase{"TodaysRsync", false, false, {}, false},
                      NamesCase{"Debian11RsyncLocally", true, false, {}, false},
                      NamesCase{"Debian11RsyncOnBothSides", true, true, {}, false}),
    [](const ::testing::TestParamInfo<NamesCase>& info) { return info.param.name; });

// A source folder whose own name rsync would read as a wildcard, next to a target folder the
// wildcard matches: the folder of that name gets the source's mode and times, the other one
// is left as it was.
class WildcardSourceFolder : public ::testing::TestWithParam<NamesCase> {};

TEST_P(WildcardSourceFolder, KeepsItsModeAndTimesAndTouchesNoOther) {
  const NamesCase& c = GetParam();
  SshLab lab(labOptionsFor(c));
  const std::vector<std::string> env = environmentFor(c, lab);
  const std::string source = lab.scratch() / "src/[ab]";
  writeFile(source + "/sub/f.txt", "f\n");
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  fs::last_write_time(source, old);
  fs::permissions(source, fs::perms::owner_all);
  constexpr fs::perms kOpen = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec;
  // A target path, and the session's starting folder (an empty path).
  const std::string absolute = lab.scratch() / "remote";
  for (const auto& [target, folder] : std::vector<std::pair<std::string, std::string>>{
           {std::string(SshLab::kHost) + ":" + absolute, absolute},
           {std::string(SshLab::kHost) + ":", lab.home()}}) {
    fs::create_directories(folder + "/a");
    fs::permissions(folder + "/a", kOpen);
    const auto before = fs::last_write_time(folder + "/a");

    const CommandResult result = runDravel({source, target}, env);
    ASSERT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(readFile(folder + "/[ab]/sub/f.txt"), "f\n") << target;
    EXPECT_EQ(fs::status(folder + "/[ab]").permissions(), fs::perms::owner_all) << target;
    EXPECT_EQ(fs::last_write_time(folder + "/[ab]"), fs::last_write_time(source)) << target;
    EXPECT_EQ(fs::status(folder + "/a").permissions(), kOpen) << target;
    EXPECT_EQ(fs::last_write_time(folder + "/a"), before) << target;
    EXPECT_TRUE(fs::is_empty(folder + "/a")) << target;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rsyncs, WildcardSourceFolder,
    ::testing::Values(NamesCase{"TodaysRsync", false, false, {}, false},
                      NamesCase{"Debian11RsyncOnBothSides", true, true, {}, false}),
    [](const ::testing::TestParamInfo<NamesCase>& info) { return info.param.name; });

// Another account's home folder only a shell could find: refused before any connection.
TEST(AccountsHome, IsRefusedBeforeTheConnectionTest) {
  FakeSshpass fake;
  writeFile(fake.scratch() / "a.txt", "a\n");
  for (const std::string target : {"nas:~bob/x", "admin@nas:~bob"}) {
    const CommandResult result = runDravel({fake.scratch() / "a.txt", target}, fake.environment());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              "[fatal] > a remote path beginning with ~NAME is not supported: write the folder's "
              "path (" +
                  target + ")\n[fatal] > exiting...\n");
  }
  EXPECT_TRUE(fake.calls().empty());
}

}  // namespace
}  // namespace dravel::testing
