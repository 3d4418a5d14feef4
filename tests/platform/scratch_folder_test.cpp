#include "platform/scratch_folder.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/command.h"

namespace dravel::platform {
namespace {

namespace fs = std::filesystem;

// Points TMPDIR at a scratch folder of the test's own for its lifetime.
class InScratchTmp : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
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
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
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
    ScratchFolder other = std::move(*makeScratchFolder("dravel-other").folder);
    other = std::move(moved);
    EXPECT_TRUE(fs::exists(path + "/inner/deeper/list"));
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp_.path()), {}), 1);
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(tmpIsEmpty());
}

// An ending removes every folder while their owners still hold them, and from then on no
// folder is made: nothing would remove it before the exit. In a child: the ending holds for the
// rest of the process.
TEST_F(InScratchTmp, EndingRemovesEveryFolderAndNoneIsMadeAfterIt) {
  const testing::CommandResult result = testing::runInChild([this] {
    ScratchFolderResult first = makeScratchFolder("dravel-a");
    ScratchFolderResult second = makeScratchFolder("dravel-b");
    std::string verdicts = first.folder && second.folder ? "made; " : "not made; ";
    fill(first.folder->path());
    removeScratchFolders();
    verdicts += tmpIsEmpty() ? "removed; " : "left; ";
    const ScratchFolderResult late = makeScratchFolder("dravel-c");
    verdicts += late.folder ? "made late; " : late.error->text + "; ";
    verdicts += tmpIsEmpty() ? "empty" : "not empty";
    (void)!::write(STDOUT_FILENO, verdicts.data(), verdicts.size());
  });
  EXPECT_EQ(result.out, "made; removed; cannot make the private folder " + tmp_.path() +
                            "/dravel-c-XXXXXX: the run is ending; empty");
}

// An ending that comes while another thread makes folder after folder (the folders' passes,
// the control sockets' folder) leaves none of them behind, made before it or after.
TEST_F(InScratchTmp, EndingRacingTheMakersLeavesNoFolder) {
  const testing::CommandResult result = testing::runInChild([this] {
    std::vector<ScratchFolder> held;
    std::atomic<bool> refused{false};
    std::thread maker([&] {
      // Bounded, for a maker that is never refused.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (!refused && std::chrono::steady_clock::now() < deadline) {
        ScratchFolderResult made = makeScratchFolder("dravel-race");
        if (!made.folder) {
          refused = true;
          break;
        }
        fill(made.folder->path());
        held.push_back(std::move(*made.folder));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    removeScratchFolders();
    maker.join();
    // The owners still hold theirs: only the ending may have removed them.
    const std::string verdict = std::string(held.empty() ? "none made; " : "made; ") +
                                (tmpIsEmpty() ? "empty" : "not empty");
    (void)!::write(STDOUT_FILENO, verdict.data(), verdict.size());
  });
  EXPECT_EQ(result.out, "made; empty");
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
