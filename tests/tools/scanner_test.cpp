#include "tools/scanner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "log/log.h"
#include "settings/variables.h"
#include "support/command.h"

namespace dravel::tools {
namespace {

// Scans `source` in a child (from the folder `cwd` when given), so that each scan starts
// with an empty list. The output holds the log lines, with elapsed times written as [T],
// then "list: PATH" for each listed file and "skipped: N".
std::string scan(const std::string& source, const std::string& cwd = "",
                 uid_t runAs = static_cast<uid_t>(-1)) {
  const testing::CommandResult result = testing::runInChild([&] {
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(3);
    if (runAs != static_cast<uid_t>(-1) && (::setgid(runAs) != 0 || ::setuid(runAs) != 0)) {
      ::_exit(4);
    }
    settings::Source = source;
    std::string listing;
    const SourceFileList& files = getSourceFiles();
    for (size_t i = 0; i < files.size(); ++i) listing += "list: " + std::string(files[i]) + "\n";
    listing += "skipped: " + std::to_string(skippedDirectories()) + "\n";
    log::flushStandardOutput();  // the log lines first, as the program wrote them
    (void)!::write(STDOUT_FILENO, listing.data(), listing.size());
  });
  return std::regex_replace(result.out, std::regex(R"(\[-?\d+ms\])"), "[T]") +
         (result.status == 0 ? "" : "status: " + std::to_string(result.status) + "\n");
}

void link(const std::string& target, const std::string& path) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

TEST(Scanner, ListsFilesDepthFirstInByteOrder) {
  testing::ScratchDir scratch;
  for (const char* name : {"music/b.mp3", "music/a.mp3", "music/A.mp3", "music/a/x.mp3",
                           "music/.hidden", "music/a/.b/deep.txt"}) {
    testing::writeFile(scratch / name, name);
  }
  ASSERT_EQ(::mkdir((scratch / "music/c").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((scratch / "music/c/d").c_str(), 0755), 0);
  EXPECT_EQ(scan("music", scratch.path()),
            "[info] > scanning source... (music)\n"
            "[info] > found 6 source files [T]\n"
            "list: music/.hidden\n"
            "list: music/A.mp3\n"
            "list: music/a/.b/deep.txt\n"
            "list: music/a/x.mp3\n"
            "list: music/a.mp3\n"
            "list: music/b.mp3\n"
            "skipped: 0\n");
  EXPECT_EQ(scan("./music/c/", scratch.path()),
            "[info] > scanning source... (./music/c/)\n"
            "[info] > found 0 source files [T]\n"
            "skipped: 0\n");
}

TEST(Scanner, CleansEntryPathsButKeepsAFileSourceAsTyped) {
  testing::ScratchDir scratch;
  testing::writeFile(scratch / "music/a.mp3", "a");
  EXPECT_EQ(scan("./music/", scratch.path()),
            "[info] > scanning source... (./music/)\n[info] > found 1 source files [T]\n"
            "list: music/a.mp3\nskipped: 0\n");
  EXPECT_EQ(scan(".", scratch.path() + "/music"),
            "[info] > scanning source... (.)\n[info] > found 1 source files [T]\n"
            "list: a.mp3\nskipped: 0\n");
  EXPECT_EQ(scan(scratch.path() + "//music"),
            "[info] > scanning source... (" + scratch.path() +
                "//music)\n[info] > found 1 source files [T]\nlist: " + scratch.path() +
                "/music/a.mp3\nskipped: 0\n");
  EXPECT_EQ(scan("./music//a.mp3", scratch.path()), "list: ./music//a.mp3\nskipped: 0\n");
}

TEST(Scanner, ListsSymbolicLinksAsFilesWithoutFollowingThem) {
  testing::ScratchDir scratch;
  testing::writeFile(scratch / "real/inner.txt", "x");
  testing::writeFile(scratch / "tree/file.txt", "y");
  link(scratch / "real", scratch / "tree/to-dir");
  link(scratch / "nowhere", scratch / "tree/dangling");
  EXPECT_EQ(scan("tree", scratch.path()),
            "[info] > scanning source... (tree)\n[info] > found 3 source files [T]\n"
            "list: tree/dangling\nlist: tree/file.txt\nlist: tree/to-dir\nskipped: 0\n");

  // A source that is itself a link to a folder: without a trailing "/" the link alone is
  // listed; with one, the folder it points to is walked under the link's name.
  EXPECT_EQ(scan("tree/to-dir", scratch.path()),
            "[info] > scanning source... (tree/to-dir)\n[info] > found 1 source files [T]\n"
            "list: tree/to-dir\nskipped: 0\n");
  EXPECT_EQ(scan("tree/to-dir/", scratch.path()),
            "[info] > scanning source... (tree/to-dir/)\n[info] > found 1 source files [T]\n"
            "list: tree/to-dir/inner.txt\nskipped: 0\n");
}

// "cur/.." is cleaned away as text, while the kernel would follow the link cur first: the
// names listed under "data" are read from "data" itself, never from "real/data".
TEST(Scanner, ReadsTheFolderWhosePathItLists) {
  testing::ScratchDir scratch;
  testing::writeFile(scratch / "real/data/only-in-real.txt", "r");
  testing::writeFile(scratch / "data/only-here.txt", "d");
  testing::writeFile(scratch / "data/sub/deep.txt", "d");
  link("real/data", scratch / "cur");
  EXPECT_EQ(scan("cur/../data", scratch.path()),
            "[info] > scanning source... (cur/../data)\n[info] > found 2 source files [T]\n"
            "list: data/only-here.txt\nlist: data/sub/deep.txt\nskipped: 0\n");
  EXPECT_EQ(scan("cur/../data/", scratch.path()),
            "[info] > scanning source... (cur/../data/)\n[info] > found 2 source files [T]\n"
            "list: data/only-here.txt\nlist: data/sub/deep.txt\nskipped: 0\n");
}

TEST(Scanner, SourceWhoseStatusFailsEndsTheRun) {
  testing::ScratchDir scratch;
  testing::writeFile(scratch / "file", "x");
  EXPECT_EQ(scan("file/below", scratch.path()),
            "[error] > encountered an error getting the stats for the source (Not a "
            "directory)\n[fatal] > exiting...\nstatus: 1\n");
}

TEST(Scanner, UnreadableFolderIsReportedAndSkipped) {
  testing::ScratchDir scratch;
  for (const char* name : {"tree/a.txt", "tree/locked/secret.txt", "tree/z/last.txt"}) {
    testing::writeFile(scratch / name, "x");
  }
  ASSERT_EQ(::chmod((scratch / "tree/locked").c_str(), 0), 0);
  uid_t runAs = static_cast<uid_t>(-1);
  if (::geteuid() == 0) {
    // Permissions do not stop root: scan as the unprivileged "nobody" user instead.
    runAs = 65534;
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
  }
  EXPECT_EQ(scan("tree", scratch.path(), runAs),
            "[info] > scanning source... (tree)\n"
            "[warning] > encountered an error reading a directory (tree/locked | Permission "
            "denied)\n"
            "[info] > found 2 source files [T]\n"
            "list: tree/a.txt\nlist: tree/z/last.txt\nskipped: 1\n");
}

TEST(SourceFileList, KeepsPathsInOrder) {
  SourceFileList list;
  EXPECT_TRUE(list.empty());
  for (const char* path : {"a", "", "dir/b c", "Ω"}) list.push_back(path);
  ASSERT_EQ(list.size(), 4U);
  EXPECT_EQ(list[0], "a");
  EXPECT_EQ(list[1], "");
  EXPECT_EQ(list[2], "dir/b c");
  EXPECT_EQ(list[3], "Ω");
}

}  // namespace
}  // namespace dravel::tools
