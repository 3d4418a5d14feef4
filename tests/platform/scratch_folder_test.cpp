#include "platform/scratch_folder.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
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

// One folder in TMPDIR before a run makes its own: how it looks, and whether a run removes it
// as the stale folder of a dravel that was killed.
struct StaleCase {
  std::string name;
  std::string folder;                       // its name in TMPDIR
  mode_t mode = 0700;                       //
  std::function<void(FolderOwner&)> owner;  // changes to this process's owner; none: no file
  bool removed = false;
};

// A pid that no process has: a child that has ended and been reaped.
long long endedPid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST_F(InScratchTmp, StaleFoldersOfKilledRunsGoAndNoOtherFolder) {
  ScratchFolderResult live = makeScratchFolder("dravel-live");
  ASSERT_TRUE(live.folder);
  const std::optional<FolderOwner> self =
      parseFolderOwner(testing::readFile(live.folder->path() + "/.owner"));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->pid, ::getpid());
  const long long ended = endedPid();
  const std::vector<StaleCase> cases = {
      {"GonePid", "dravel-x-aaaaaa", 0700, [&](FolderOwner& o) { o.pid = ended; }, true},
      {"PidReused", "dravel-x-bbbbbb", 0700, [](FolderOwner& o) { o.startTime += 1; }, true},
      {"EarlierBoot", "dravel-x-cccccc", 0700, [](FolderOwner& o) { o.bootId = "old-boot"; }, true},
      {"Running", "dravel-x-dddddd", 0700, [](FolderOwner&) {}, false},
      {"NoOwnerFile", "dravel-x-eeeeee", 0700, nullptr, false},
      {"OpenMode", "dravel-x-ffffff", 0755, [](FolderOwner& o) { o.startTime += 1; }, false},
      {"OtherNamespace", "dravel-x-gggggg", 0700,
       [](FolderOwner& o) {
         o.startTime += 1;
         o.pidNamespace = "pid:[1]";
       },
       false},
      {"OtherPrefix", "dravel-y-hhhhhh", 0700, [](FolderOwner& o) { o.startTime += 1; }, false},
      {"LongerName", "dravel-x-iiiiiii", 0700, [](FolderOwner& o) { o.startTime += 1; }, false},
  };
  for (const StaleCase& c : cases) {
    const std::string path = tmp_ / c.folder;
    ASSERT_TRUE(fs::create_directory(path)) << c.name;
    fill(path);
    if (c.owner) {
      FolderOwner owner = *self;
      c.owner(owner);
      testing::writeFile(path + "/.owner", formatFolderOwner(owner));
    }
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
  }
  // A link named as a stale folder, to a stale folder elsewhere: neither is touched.
  const std::string elsewhere = tmp_ / "elsewhere";
  fs::create_directory(elsewhere);
  ::chmod(elsewhere.c_str(), 0700);
  FolderOwner gone = *self;
  gone.pid = ended;
  testing::writeFile(elsewhere + "/.owner", formatFolderOwner(gone));
  fs::create_directory_symlink(elsewhere, tmp_ / "dravel-x-jjjjjj");

  ScratchFolderResult made = makeScratchFolder("dravel-x");
  ASSERT_TRUE(made.folder);
  for (const StaleCase& c : cases) {
    EXPECT_EQ(fs::exists(tmp_ / c.folder), !c.removed) << c.name;
  }
  EXPECT_TRUE(fs::exists(elsewhere + "/.owner"));
  EXPECT_TRUE(fs::is_symlink(tmp_ / "dravel-x-jjjjjj"));
  EXPECT_TRUE(fs::exists(made.folder->path() + "/.owner"));
  EXPECT_TRUE(fs::exists(live.folder->path() + "/.owner"));
}

struct OwnerCase {
  std::string name;
  std::string text;
  bool valid;
};

void PrintTo(const OwnerCase& c, std::ostream* out) { *out << c.name; }

class OwnerFile : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(OwnerFile, IsReadOnlyInTheFormItIsWritten) {
  const std::optional<FolderOwner> owner = parseFolderOwner(GetParam().text);
  ASSERT_EQ(owner.has_value(), GetParam().valid);
  if (owner) {
    EXPECT_EQ(formatFolderOwner(*owner), GetParam().text);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, OwnerFile,
    ::testing::Values(OwnerCase{"Written", "4242 123456 46830bef-5a90 pid:[4026531836]\n", true},
                      OwnerCase{"NoLineFeed", "4242 123456 boot pid:[1]", false},
                      OwnerCase{"FieldMissing", "4242 123456 pid:[1]\n", false},
                      OwnerCase{"FieldMore", "4242 123456 boot pid:[1] x\n", false},
                      OwnerCase{"EmptyField", "4242  boot pid:[1]\n", false},
                      OwnerCase{"PidNotANumber", "42a 123456 boot pid:[1]\n", false},
                      OwnerCase{"PidZero", "0 123456 boot pid:[1]\n", false},
                      OwnerCase{"NegativePid", "-1 123456 boot pid:[1]\n", false},
                      OwnerCase{"StartNotANumber", "4242 12x boot pid:[1]\n", false},
                      OwnerCase{"LeadingZero", "04242 123456 boot pid:[1]\n", false},
                      OwnerCase{"PlusSign", "4242 +123456 boot pid:[1]\n", false},
                      OwnerCase{"LineFeedInAField", "4242 123456 bo\not pid:[1]\n", false},
                      OwnerCase{"StartZero", "4242 0 boot pid:[1]\n", true},
                      OwnerCase{"Empty", "", false}, OwnerCase{"LineFeedOnly", "\n", false}),
    [](const auto& info) { return info.param.name; });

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
