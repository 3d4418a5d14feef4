/*
 * Checks that a scratch folder is made private under TMPDIR, goes with its last owner or with
 * removeScratchFolders, and that a failed creation names the path it tried. The fixture gives each
 * test an empty TMPDIR, so whatever is left there afterwards was missed by the removal. Two tests
 * first fill a folder with nested files and a socket, so that removing it takes more than deleting
 * an empty folder.
 */
#include "platform/scratch_folder.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/command.h"

namespace dravel::platform {
namespace {

namespace fs = std::filesystem;

// Points TMPDIR at a scratch folder of the test's own for its lifetime.
class InScratchTmp : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    // Copied at once, because the setenv below may invalidate the pointer from getenv.
    if (old != nullptr) oldTmp_ = old;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (oldTmp_) {
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  bool tmpIsEmpty() const { return fs::is_empty(tmp_.path()); }

  testing::ScratchDir tmp_;
  // Stays empty when TMPDIR was unset, so that TearDown unsets it again.
  std::optional<std::string> oldTmp_;
};

// What the run's own files may be: lists, folders of them, a control socket.
void fill(const std::string& folder) {
  testing::writeFile(folder + "/list", "a\n");
  testing::writeFile(folder + "/inner/deeper/list", "b\n");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = folder + "/socket";
  // Strictly less, so that a terminating zero remains from the zeroed address; copy adds none.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  // bind creates the socket's file, which stays in the folder after the descriptor is closed.
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

TEST_F(InScratchTmp, FolderIsPrivateAndGoesWithItsOwner) {
  std::string path;
  {
    ScratchFolderResult made = makeScratchFolder("dravel-test");
    ASSERT_FALSE(made.error) << made.error->text;
    path = made.folder->path();
    EXPECT_TRUE(path.starts_with(tmp_.path() + "/dravel-test-")) << path;
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    fill(path);
    // Moved twice; only the last owner removes it.
    ScratchFolder moved(std::move(*made.folder));
    // Owns a folder of its own first: the assignment below must remove that one, leaving the
    // single entry counted after it.
    ScratchFolder other = std::move(*makeScratchFolder("dravel-other").folder);
    other = std::move(moved);
    EXPECT_TRUE(fs::exists(path + "/inner/deeper/list"));
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp_.path()), {}), 1);
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(tmpIsEmpty());
}

TEST_F(InScratchTmp, EndingRemovesEveryFolderBeforeItsOwnersGo) {
  ScratchFolderResult first = makeScratchFolder("dravel-a");
  ScratchFolderResult second = makeScratchFolder("dravel-b");
  ASSERT_TRUE(first.folder && second.folder);
  fill(first.folder->path());
  // Both owners are still alive here, so their destructors later meet folders that are already
  // gone.
  removeScratchFolders();
  EXPECT_TRUE(tmpIsEmpty());
  // A folder made after an ending's removal is still the run's own.
  ScratchFolderResult late = makeScratchFolder("dravel-c");
  ASSERT_TRUE(late.folder);
  removeScratchFolders();
  EXPECT_TRUE(tmpIsEmpty());
}

TEST_F(InScratchTmp, FailureNamesTheFolder) {
  ::setenv("TMPDIR", (tmp_ / "missing").c_str(), 1);
  const ScratchFolderResult made = makeScratchFolder("dravel-x");
  EXPECT_FALSE(made.folder);
  ASSERT_TRUE(made.error);
  EXPECT_EQ(made.error->text, "cannot make the private folder " + (tmp_ / "missing") +
                                  "/dravel-x-XXXXXX: No such file or directory");
}

}  // namespace
}  // namespace dravel::platform
