// Whole runs through the lab's real sshd with ssh set up as users set it up for rsync: a port
// and a key given only in RSYNC_RSH, and a Host block that forwards a port and insists on it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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

// A loopback port that was free a moment ago.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot bind a loopback socket");
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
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

}  // namespace
}  // namespace dravel::testing
