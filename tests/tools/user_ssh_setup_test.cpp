// Whole runs through the lab's real sshd with ssh set up as users set it up for rsync: a port
// and a key given only in RSYNC_RSH, a Host block that forwards a port and insists on it, and
// a TMPDIR whose path is too long for a control socket, also where no other folder can be made.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "faults/background_run.h"
#include "support/command.h"
#include "support/ssh_lab.h"

namespace dravel::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;

// A source folder of `count` small files in two folders.
std::string makeSource(const SshLab& lab, int count) {
  const std::string source = lab.scratch() / "source";
  for (int i = 0; i < count; ++i) {
    writeFile(source + "/d" + std::to_string(i % 2) + "/f" + std::to_string(i),
              randomBytes(4096, static_cast<unsigned>(i + 1)));
  }
  return source;
}

size_t entriesIn(const std::string& folder) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

size_t warningLines(const std::string& out) {
  size_t count = 0;
  for (const std::string& line : lines(out)) count += line.starts_with("[warning]") ? 1 : 0;
  return count;
}

// The control folders that the run's shared connections used, from their command lines.
std::vector<std::string> controlFoldersSeen(const BackgroundRun& run) {
  std::vector<std::string> folders;
  const std::string marker = "ControlPath=";
  for (const ProcessInfo& process : run.seen()) {
    const size_t at = process.commandLine.find(marker);
    if (at == std::string::npos) continue;
    const size_t end = process.commandLine.find(' ', at);
    const std::string path =
        process.commandLine.substr(at + marker.size(), end - at - marker.size());
    if (path == "none") continue;
    const std::string folder = std::filesystem::path(path).parent_path().string();
    if (std::find(folders.begin(), folders.end(), folder) == folders.end())
      folders.push_back(folder);
  }
  return folders;
}

// What every finished run leaves: every file, no process, nothing in the run's TMPDIR.
void expectCleanFinish(const BackgroundRun& run, const std::string& source,
                       const std::string& remote, const std::string& tmp) {
  EXPECT_EQ(treeOf(remote + "/source"), treeOf(source));
  const std::vector<ProcessInfo> left = run.leftBehind(milliseconds(3000));
  EXPECT_TRUE(left.empty()) << describe(left);
  EXPECT_EQ(entriesIn(tmp), 0u);
  EXPECT_EQ(warningLines(run.out()), 0u) << run.out();
}

// A port and a key in RSYNC_RSH, as rsync's manual teaches, and no ssh config that names the
// host: the connection test reaches the same server as the transfers.
TEST(UserSshSetup, APortAndKeyInRsyncRshReachTheServer) {
  SshLab lab;
  const std::string source = makeSource(lab, 6);
  const std::string remote = lab.scratch() / "remote";
  std::filesystem::create_directories(lab.scratch() / "tmp");
  // The real ssh with no config at all: what it knows of the server is in these words alone.
  const std::string shell = "/usr/bin/ssh -F /dev/null -p " + std::to_string(lab.port()) + " -i '" +
                            (lab.scratch() / "user_key") +
                            "' -o IdentitiesOnly=yes -o UserKnownHostsFile=/dev/null"
                            " -o StrictHostKeyChecking=no -o BatchMode=yes -o LogLevel=ERROR";
  BackgroundRun run({dravelBinary(), source, "127.0.0.1:" + remote, "-c", "2"},
                    {"RSYNC_RSH=" + shell, "TMPDIR=" + (lab.scratch() / "tmp")});
  ASSERT_EQ(run.wait(minutes(2)), 0) << run.out();
  expectCleanFinish(run, source, remote, lab.scratch() / "tmp");
  // The connection test, and one login per slot.
  EXPECT_LE(lab.logins(), 3u) << lab.serverLog();
}

// A Host block that forwards a port and fails when it cannot: the connection test is the
// user's own ssh and sets the forward up; dravel's own connections leave it out, so that they
// do not fight for the port.
TEST(UserSshSetup, AForwardOfTheUsersConfigIsLeftOutOfDravelsConnections) {
  SshLab lab;
  const int forwarded = freePort();
  writeFile(lab.scratch() / "ssh_config",
            readFile(lab.scratch() / "ssh_config") + "Host forwarding\n  HostName 127.0.0.1\n" +
                "  Port " + std::to_string(lab.port()) + "\n  User " + lab.user() + "\n" +
                "  LocalForward 127.0.0.1:" + std::to_string(forwarded) +
                " 127.0.0.1:" + std::to_string(lab.port()) + "\n  ExitOnForwardFailure yes\n");
  const std::string source = makeSource(lab, 12);
  const std::string remote = lab.scratch() / "remote";
  std::filesystem::create_directories(lab.scratch() / "tmp");
  std::vector<std::string> env = lab.environment();
  env.push_back("TMPDIR=" + (lab.scratch() / "tmp"));
  BackgroundRun run({dravelBinary(), source, "forwarding:" + remote, "-c", "4"}, env);
  ASSERT_EQ(run.wait(minutes(2)), 0) << run.out();
  expectCleanFinish(run, source, remote, lab.scratch() / "tmp");
  EXPECT_LE(lab.logins(), 5u) << lab.serverLog();
}

// A TMPDIR of 120 bytes: too long for a socket's path. The sockets go in a private folder
// under /tmp, the connections are shared all the same (a login per slot and the connection
// test's), and nothing of the run is left in either place.
TEST(UserSshSetup, ALongTmpdirKeepsTheConnectionsShared) {
  SshLab lab;
  const std::string base = lab.scratch() / "";
  ASSERT_LT(base.size(), 120u);
  const std::string tmp = base + std::string(120 - base.size(), 't');
  ASSERT_EQ(tmp.size(), 120u);
  std::filesystem::create_directories(tmp);
  const std::string source = makeSource(lab, 20);
  const std::string remote = lab.scratch() / "remote";
  std::vector<std::string> env = lab.environment();
  env.push_back("TMPDIR=" + tmp);
  const size_t before = lab.logins();
  BackgroundRun run({dravelBinary(), source, std::string(SshLab::kHost) + ":" + remote, "-c", "4"},
                    env);
  ASSERT_EQ(run.wait(minutes(2)), 0) << run.out();
  expectCleanFinish(run, source, remote, tmp);
  // The connection test and one login for each of the four slots.
  EXPECT_EQ(lab.logins() - before, 5u) << lab.serverLog();
  const std::vector<std::string> folders = controlFoldersSeen(run);
  ASSERT_EQ(folders.size(), 1u) << describe(run.seen());
  EXPECT_TRUE(folders.front().starts_with("/tmp/dravel-ssh-")) << folders.front();
  EXPECT_FALSE(std::filesystem::exists(folders.front())) << folders.front();
}

// A folder of the test's own under /var/tmp, away from /tmp, removed with what it holds.
class VarTmpFolder {
 public:
  VarTmpFolder() {
    std::string pattern = "/var/tmp/dravel-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~VarTmpFolder() { std::filesystem::remove_all(path_); }
  VarTmpFolder(const VarTmpFolder&) = delete;
  VarTmpFolder& operator=(const VarTmpFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Where no folder for the sockets can be made (TMPDIR too long for them, and /tmp read-only in
// a mount namespace of the run's own), every transfer logs in on its own, and a warning says
// so: the user pays a login per file.
TEST(UserSshSetup, NoFolderForTheSocketsIsAWarning) {
  if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0) {
    GTEST_SKIP() << "needs root and unshare for a read-only /tmp of the run's own";
  }
  // Inside a chroot the root is no mount point, and unshare cannot make the new namespace's
  // mounts private to it.
  if (std::system("/usr/bin/unshare -m true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no mount namespace of the test's own here";
  }
  SshLab lab;
  const VarTmpFolder folder;
  const std::string tmp = folder.path() + "/" + std::string(100, 't');
  std::filesystem::create_directories(tmp);
  const std::string source = makeSource(lab, 4);
  const std::string remote = lab.scratch() / "remote";
  std::vector<std::string> env = lab.environment();
  env.push_back("TMPDIR=" + tmp);
  const size_t before = lab.logins();
  // The remote side writes under /tmp all the same: sshd runs outside the namespace.
  BackgroundRun run({"/usr/bin/unshare", "-m", "sh", "-c",
                     "mount --bind /tmp /tmp && mount -o remount,bind,ro /tmp && exec \"$0\" "
                     "\"$@\"",
                     dravelBinary(), source, std::string(SshLab::kHost) + ":" + remote, "-c", "2"},
                    env);
  ASSERT_EQ(run.wait(minutes(2)), 0) << run.out() << run.err();
  EXPECT_EQ(treeOf(remote + "/source"), treeOf(source));
  const std::vector<std::string> printed = lines(run.out());
  EXPECT_NE(std::find(printed.begin(), printed.end(),
                      "[warning] > no shared connections: every transfer logs in on its own "
                      "(cannot make the private folder /tmp/dravel-ssh-XXXXXX: Read-only file "
                      "system)"),
            printed.end())
      << run.out();
  EXPECT_EQ(warningLines(run.out()), 1u) << run.out();
  EXPECT_EQ(entriesIn(tmp), 0u);
  // The connection test, the two runs of the folders alone and each file on its own.
  EXPECT_EQ(lab.logins() - before, 7u) << lab.serverLog();
}

}  // namespace
}  // namespace dravel::testing
