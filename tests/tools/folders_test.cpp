// The folders of a run: which ones a copy makes, and that they arrive with their source
// folders' modes, times and (as root) owners, never more open than the source on the way;
// with the real rsync locally and against the tests' sshd.

#include "tools/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "faults/background_run.h"
#include "settings/variables.h"
#include "support/bullseye_rsync.h"
#include "support/command.h"
#include "support/fake_sshpass.h"
#include "support/ssh_lab.h"

namespace dravel::tools {
namespace {

namespace fs = std::filesystem;

struct FolderSetCase {
  std::string name;
  std::string source;
  std::string target;
  std::vector<std::string> files;
  FolderSet expected;
};

void PrintTo(const FolderSetCase& c, std::ostream* out) { *out << c.name; }

class FolderSetTest : public ::testing::TestWithParam<FolderSetCase> {};

TEST_P(FolderSetTest, ListsTheFoldersThatHoldFiles) {
  const FolderSetCase& c = GetParam();
  settings::Source = c.source;
  settings::Target = c.target;
  SourceFileList files;
  for (const std::string& file : c.files) files.push_back(file);
  const FolderSet set = folderSetOf(files);
  EXPECT_EQ(set.folders, c.expected.folders);
  if (!c.expected.folders.empty()) {
    EXPECT_EQ(set.base, c.expected.base);
    EXPECT_EQ(set.destination, c.expected.destination);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FolderSetTest,
    ::testing::Values(
        FolderSetCase{
            "FolderKeepsItsName",
            "music",
            "out",
            {"music/a.mp3", "music/b/c/d.mp3", "music/b/c/e.mp3", "music/b/f.mp3", "music/z/g.mp3"},
            {".", "out", {"music", "music/b", "music/b/c", "music/z"}}},
        FolderSetCase{"TrailingSlashIsTheTargetItself",
                      "./music/",
                      "/mnt/usb/",
                      {"music/x/a.mp3"},
                      {"music", "/mnt/usb", {".", "x"}}},
        FolderSetCase{"RemoteLoginFolder", "music/", "nas:", {"music/a"}, {"music", "nas:", {"."}}},
        FolderSetCase{"RemoteFolder",
                      "/data/music",
                      "admin@nas:backup",
                      {"/data/music/a/b"},
                      {"/data", "admin@nas:backup/", {"music", "music/a"}}},
        FolderSetCase{
            "RemoteStartingFolder", "tree", "nas:~/", {"tree/a"}, {".", "nas:", {"tree"}}},
        FolderSetCase{"RemoteRoot", "/", "nas:/", {"/etc/hosts"}, {"/", "nas:/", {".", "etc"}}},
        FolderSetCase{"WorkingFolder",
                      ".",
                      "../copy",
                      {"a", "d/b", "d/e/c"},
                      {".", "../copy", {".", "d", "d/e"}}},
        FolderSetCase{"NamesAsTheyAre",
                      "src",
                      "dst",
                      {"src/-x/[a]*/f", "src/line\nfeed/f"},
                      {".", "dst", {"src", "src/-x", "src/-x/[a]*", "src/line\nfeed"}}},
        FolderSetCase{"FileSourceHasNone", "notes.txt", "out", {"notes.txt"}, {}},
        FolderSetCase{"LinkListedAsItselfHasNone", "tree/to-dir", "out", {"tree/to-dir"}, {}},
        FolderSetCase{"EmptyFolderHasNone", "empty", "out", {}, {}}),
    [](const ::testing::TestParamInfo<FolderSetCase>& info) { return info.param.name; });

TEST(ExactPattern, EscapesOnlyWhereAWildcardIsRead) {
  EXPECT_EQ(exactPattern("plain name"), "plain name");
  EXPECT_EQ(exactPattern("back\\slash"), "back\\slash");
  EXPECT_EQ(exactPattern("a*b"), "a\\*b");
  EXPECT_EQ(exactPattern("[x]?\\"), "\\[x]\\?\\\\");
}

// A folder's status as a copy must keep it.
struct FolderStatus {
  unsigned mode = 0;
  int64_t seconds = 0;
  int64_t nanos = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  bool operator==(const FolderStatus&) const = default;
};

std::ostream& operator<<(std::ostream& out, const FolderStatus& status) {
  return out << std::oct << status.mode << std::dec << " " << status.seconds << "." << status.nanos
             << " " << status.uid << ":" << status.gid;
}

FolderStatus statusOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return {static_cast<unsigned>(status.st_mode & 07777), status.st_mtim.tv_sec,
          status.st_mtim.tv_nsec, status.st_uid, status.st_gid};
}

void setFolder(const std::string& path, mode_t mode, int64_t seconds) {
  if (::geteuid() == 0 && path.ends_with("/group")) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << path;
  }
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  const timespec times[2] = {{seconds, 0}, {seconds, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The folders of the sample tree below its root, and their modes.
struct SampleFolder {
  std::string path;
  mode_t mode;
};
const std::vector<SampleFolder> kSampleFolders = {
    {"priv/secret", 0700},    {"priv", 0711},     {"group", 0750},
    {"readonly/inner", 0500}, {"readonly", 0555}, {"", 0750},
};

// A tree with folders of several modes and old times, a file in each, and an empty folder;
// as root, "group" is owned by nobody.
void writeSampleTree(const std::string& root) {
  testing::writeFile(root + "/top.txt", "top\n");
  testing::writeFile(root + "/priv/secret/key.txt", "secret\n");
  testing::writeFile(root + "/group/shared.txt", "shared\n");
  testing::writeFile(root + "/readonly/r.txt", "r\n");
  testing::writeFile(root + "/readonly/inner/i.txt", "i\n");
  fs::create_directories(root + "/empty");
  int64_t seconds = 981173106;  // 2001
  // Children first: setting a folder's time must come after every change inside it.
  for (const SampleFolder& folder : kSampleFolders) {
    setFolder(folder.path.empty() ? root : root + "/" + folder.path, folder.mode, seconds);
    seconds += 86400;
  }
}

void expectSameFolders(const std::string& source, const std::string& copy) {
  for (const SampleFolder& folder : kSampleFolders) {
    const std::string below = folder.path.empty() ? "" : "/" + folder.path;
    EXPECT_EQ(statusOf(copy + below), statusOf(source + below)) << copy + below;
  }
  EXPECT_FALSE(fs::exists(copy + "/empty")) << "an empty source folder stays out";
  EXPECT_EQ(testing::treeOf(source), testing::treeOf(copy));
}

TEST(FolderRun, LocalCopyKeepsModesTimesAndOwners) {
  testing::ScratchDir scratch;
  writeSampleTree(scratch / "tree");
  const testing::CommandResult named =
      testing::runDravel({scratch / "tree", scratch / "copy", "-c", "3"});
  EXPECT_EQ(named.status, 0) << named.out;
  expectSameFolders(scratch / "tree", scratch / "copy/tree");

  // With a trailing "/" the target folder itself is the copy of the source folder, also
  // when it was there before, more open; so are folders that were there before.
  fs::create_directories(scratch / "into/priv/secret");
  ASSERT_EQ(::chmod((scratch / "into").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((scratch / "into/priv/secret").c_str(), 0777), 0);
  const testing::CommandResult contents =
      testing::runDravel({scratch / "tree/", scratch / "into", "-c", "3"});
  EXPECT_EQ(contents.status, 0) << contents.out;
  expectSameFolders(scratch / "tree", scratch / "into");
}

TEST(FolderRun, RemoteCopyKeepsModesTimesAndOwners) {
  testing::SshLab lab;
  writeSampleTree(lab.scratch() / "tree");
  const std::string remote = lab.scratch() / "remote";
  const testing::CommandResult named = testing::runDravel(
      {lab.scratch() / "tree", std::string(testing::SshLab::kHost) + ":" + remote, "-c", "3"},
      lab.environment());
  EXPECT_EQ(named.status, 0) << named.out;
  expectSameFolders(lab.scratch() / "tree", remote + "/tree");

  // Folder names reach the remote side byte for byte: each folder of the source has its copy,
  // with the source's mode and time, under its very name.
  const std::string odd = lab.scratch() / "odd";
  for (const std::string folder : {"sp ace", "$(touch x)", "a;b&c", "*", "[x]", "line\nfeed"}) {
    testing::writeFile(odd + "/" + folder + "/f", folder);
    setFolder(odd + "/" + folder, 0710, 981173106);
  }
  const testing::CommandResult oddNames = testing::runDravel(
      {odd + "/", std::string(testing::SshLab::kHost) + ":" + remote + "/odd"}, lab.environment());
  EXPECT_EQ(oddNames.status, 0) << oddNames.out;
  for (const std::string folder : {"sp ace", "$(touch x)", "a;b&c", "*", "[x]", "line\nfeed"}) {
    EXPECT_EQ(statusOf(remote + "/odd/" + folder), statusOf(odd + "/" + folder)) << folder;
  }

  // A source folder whose own name a wildcard would read, next to a target folder it would
  // match: the copy goes under its very name, and the other folder is left as it was.
  const std::string wild = lab.scratch() / "wild/[ab]";
  testing::writeFile(wild + "/inner/f", "wild\n");
  setFolder(wild + "/inner", 0700, 981173106);
  setFolder(wild, 0750, 981173106);
  fs::create_directories(remote + "/wild/b");
  const FolderStatus before = statusOf(remote + "/wild/b");
  const testing::CommandResult wildName = testing::runDravel(
      {wild, std::string(testing::SshLab::kHost) + ":" + remote + "/wild"}, lab.environment());
  EXPECT_EQ(wildName.status, 0) << wildName.out;
  EXPECT_EQ(statusOf(remote + "/wild/[ab]"), statusOf(wild));
  EXPECT_EQ(statusOf(remote + "/wild/[ab]/inner"), statusOf(wild + "/inner"));
  EXPECT_EQ(testing::readFile(remote + "/wild/[ab]/inner/f"), "wild\n");
  EXPECT_EQ(statusOf(remote + "/wild/b"), before);
}

// Watches a target folder while a slowed transfer puts a file into it: the folder is never
// more open than its source's 700, from the moment it exists.
TEST(FolderRun, FileInAPrivateFolderIsNeverInAnOpenFolder) {
  testing::FakeSshpass fake;
  const testing::ScratchDir& scratch = fake.scratch();
  testing::writeFile(scratch / "tree/priv/secret/slow.bin", testing::randomBytes(120000, 3));
  testing::writeFile(scratch / "tree/other.txt", "other\n");
  setFolder(scratch / "tree/priv/secret", 0700, 981173106);
  fake.scenario("slow.bin", testing::kSlowTransfer);
  fake.scenario("folders", testing::kRealTransfer);
  fake.scenario("other.txt", testing::kRealTransfer);

  const std::string watched = scratch / "copy/tree/priv/secret";
  std::atomic<bool> done{false};
  unsigned widest = 0;
  bool sawAFileInside = false;
  std::thread watcher([&] {
    while (!done.load()) {
      struct stat status {};
      if (::lstat(watched.c_str(), &status) == 0) {
        widest |= status.st_mode & 0777;
        if (DIR* dir = ::opendir(watched.c_str())) {
          while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.' || std::string(entry->d_name).size() > 2) {
              sawAFileInside = true;
            }
          }
          ::closedir(dir);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const testing::CommandResult result =
      testing::runDravel({scratch / "tree", scratch / "copy", "-c", "2"}, fake.environment());
  done.store(true);
  watcher.join();
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_TRUE(sawAFileInside);
  EXPECT_EQ(widest, 0700u) << std::oct << widest;
  EXPECT_EQ(statusOf(watched), statusOf(scratch / "tree/priv/secret"));
  EXPECT_EQ(fake.folderCalls().size(), 2u);
}

// A pass that fails is a warning with rsync's text; the files are still copied and the run
// ends with status 2.
TEST(FolderRun, FailedPassIsAWarningAndStatusTwo) {
  struct Case {
    std::string name;
    std::string snippet;
    std::vector<std::string> expected;
  };
  const std::string text =
      "echo 'rsync: [generator] failed to set times on \"/x/tree\": Operation not permitted (1)' "
      ">&2\necho 'rsync error: some files/attrs were not transferred (see previous errors) "
      "(code 23) at main.c(1338) [generator=3.5.0]' >&2\nstatus=23\n";
  const std::vector<std::string> lines = {
      "[warning] > rsync: [generator] failed to set times on \"/x/tree\": Operation not "
      "permitted (1)",
      "[warning] > rsync error: some files/attrs were not transferred (see previous errors) "
      "(code 23) at main.c(1338) [generator=3.5.0]"};
  const std::vector<Case> cases = {
      {"After",
       "case \"$*\" in *--chmod=*) ;; *) " + text + ";; esac",
       {"[warning] > encountered an error setting the target folders' modes and times (exit "
        "status 23)",
        lines[0], lines[1]}},
      {"Before",
       "case \"$*\" in *--chmod=*) " + text + ";; esac",
       {"[warning] > encountered an error preparing the target folders (exit status 23)", lines[0],
        lines[1]}},
      {"Silent",
       "status=12",
       {"[warning] > encountered an error preparing the target folders (exit status 12)",
        "[warning] > encountered an error setting the target folders' modes and times (exit "
        "status 12)"}},
  };
  for (const Case& c : cases) {
    testing::FakeSshpass fake;
    testing::writeFile(fake.scratch() / "tree/sub/a.txt", "a\n");
    fake.scenario("folders", c.snippet);
    const testing::CommandResult result =
        testing::runDravel({fake.scratch() / "tree", fake.scratch() / "copy"}, fake.environment());
    EXPECT_EQ(result.status, 2) << c.name << result.out;
    const std::vector<std::string> printed = testing::lines(result.out);
    auto at = printed.begin();
    for (const std::string& line : c.expected) {
      at = std::find(at, printed.end(), line);
      EXPECT_NE(at, printed.end()) << c.name << ": " << line << "\n" << result.out;
    }
    EXPECT_NE(result.out.find("[info] > transferred 1 files"), std::string::npos) << result.out;
    EXPECT_EQ(fake.folderCalls().size(), 2u) << c.name;
  }
}

// Folder names rsync could read as something else in its lists (a comment begins with "#" or
// ";"), as the source folder itself and inside a source copied by its contents: each arrives
// with its source's mode and time, locally (today's rsync and Debian 11's) and to the tests'
// sshd.
TEST(FolderRun, EveryFirstByteOfAFolderNameIsAName) {
  testing::SshLab lab;
  const std::vector<std::string> names = {"#proj", ";tmp", "#", ";", " lead", "!x", "-x", "~x"};
  // The source folders: `named/NAME` copied as itself, and `tree/` copied by its contents,
  // holding every name, with a folder below each.
  const std::string root = lab.scratch() / "src";
  for (const std::string& name : names) {
    testing::writeFile(root + "/named/" + name + "/inner/f", name);
    testing::writeFile(root + "/tree/" + name + "/deep/f", name);
    for (const std::string& folder : {root + "/named/" + name + "/inner", root + "/named/" + name,
                                      root + "/tree/" + name + "/deep", root + "/tree/" + name}) {
      setFolder(folder, 0700, 981173106);
    }
  }
  struct Way {
    std::string name;
    std::string target;  // a folder, with "host:" in front for the remote way
    std::string local;   // where the target folder is on this host
    std::vector<std::string> environment;
  };
  const std::string bullseyePath =
      "PATH=" + testing::bullseyeRsyncBinDir() + ":" + std::string(std::getenv("PATH"));
  const std::vector<Way> ways = {
      {"local", lab.scratch() / "local", lab.scratch() / "local", {}},
      {"local with rsync 3.2.3", lab.scratch() / "old", lab.scratch() / "old", {bullseyePath}},
      {"remote", std::string(testing::SshLab::kHost) + ":" + (lab.scratch() / "remote"),
       lab.scratch() / "remote", lab.environment()},
  };
  for (const Way& way : ways) {
    for (const std::string& name : names) {
      const std::string source = root + "/named/" + name;
      const testing::CommandResult named =
          testing::runDravel({source, way.target + "/named", "-c", "2"}, way.environment);
      EXPECT_EQ(named.status, 0) << way.name << " | " << name << "\n" << named.out;
      EXPECT_EQ(statusOf(way.local + "/named/" + name), statusOf(source)) << way.name << name;
      EXPECT_EQ(statusOf(way.local + "/named/" + name + "/inner"), statusOf(source + "/inner"))
          << way.name << " | " << name;
    }
    const testing::CommandResult contents =
        testing::runDravel({root + "/tree/", way.target + "/tree", "-c", "3"}, way.environment);
    EXPECT_EQ(contents.status, 0) << way.name << "\n" << contents.out;
    for (const std::string& name : names) {
      const std::string source = root + "/tree/" + name;
      EXPECT_EQ(statusOf(way.local + "/tree/" + name), statusOf(source)) << way.name << name;
      EXPECT_EQ(statusOf(way.local + "/tree/" + name + "/deep"), statusOf(source + "/deep"))
          << way.name << " | " << name;
    }
  }
}

// The folders cannot be prepared when their lists have nowhere to go: nothing is copied, the
// run ends at once and says which folder it could not make.
TEST(FolderRun, PreparationThatCannotRunEndsTheRunBeforeAnyFile) {
  testing::ScratchDir scratch;
  testing::writeFile(scratch / "tree/priv/key.txt", "secret\n");
  setFolder(scratch / "tree/priv", 0700, 981173106);
  const testing::CommandResult result = testing::runDravel({scratch / "tree", scratch / "copy"},
                                                           {"TMPDIR=" + (scratch / "nonexistent")});
  EXPECT_EQ(result.status, 1) << result.out;
  const std::vector<std::string> printed = testing::lines(result.out);
  ASSERT_GE(printed.size(), 2u) << result.out;
  EXPECT_EQ(
      std::vector<std::string>(printed.end() - 2, printed.end()),
      (std::vector<std::string>{
          "[fatal] > encountered an error preparing the target folders (cannot make the "
          "private folder " +
              (scratch / "nonexistent") + "/dravel-folders-XXXXXX: No such file or directory)",
          "[fatal] > exiting..."}))
      << result.out;
  EXPECT_FALSE(fs::exists(scratch / "copy"));
}

// The lists of folder names live in a private folder of the run's own, which no ending leaves
// behind: a fatal line, a signal during the run, a reader that went away.
TEST(FolderRun, NoEndingLeavesThePrivateFolderBehind) {
  testing::FakeSshpass fake;
  const testing::ScratchDir& scratch = fake.scratch();
  testing::writeFile(scratch / "tree/sub/slow.bin", testing::randomBytes(2000000, 5));
  for (int i = 0; i < 40; ++i) {
    testing::writeFile(scratch / ("tree/sub/f" + std::to_string(i)), "f\n");
  }
  fake.scenario("slow.bin", testing::kSlowTransfer);
  fake.scenario("folders", testing::kRealTransfer);
  const std::string tmp = scratch / "tmp";
  fs::create_directories(tmp);
  const auto leftInTmp = [&] {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(tmp)) left.push_back(entry.path());
    return left;
  };
  using Lines = std::vector<std::string>;

  // A fatal line: no sshpass to run the folders' rsync with.
  const testing::CommandResult fatal = testing::runDravel(
      {scratch / "tree", scratch / "copy"}, {"TMPDIR=" + tmp, "PATH=" + (scratch / "empty-bin")});
  EXPECT_EQ(fatal.status, 1) << fatal.out;
  EXPECT_EQ(leftInTmp(), Lines{}) << "after a fatal line";

  // A signal while the files go in.
  std::vector<std::string> environment = fake.environment();
  environment.push_back("TMPDIR=" + tmp);
  {
    testing::BackgroundRun run({testing::dravelBinary(), scratch / "tree", scratch / "signal"},
                               environment);
    ASSERT_NE(run.waitForDescendant("rsync", "slow.bin", std::chrono::seconds(30)).pid, 0);
    ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
    EXPECT_EQ(run.wait(std::chrono::seconds(30)), 128 + SIGTERM) << run.out();
  }
  EXPECT_EQ(leftInTmp(), Lines{}) << "after SIGTERM";

  // A reader that takes two lines and goes.
  {
    testing::BackgroundRun run({testing::dravelBinary(), scratch / "tree", scratch / "pipe", "-v"},
                               environment, testing::StdoutTo::kPipe);
    run.readLine(std::chrono::seconds(30));
    run.readLine(std::chrono::seconds(30));
    run.closeStdout();
    EXPECT_EQ(run.wait(std::chrono::seconds(60)), 141) << run.out();
  }
  EXPECT_EQ(leftInTmp(), Lines{}) << "after the reader went";
}

}  // namespace
}  // namespace dravel::tools
