// Remote runs: the connection test and whole copies through a real sshd on loopback, and the
// connection test's verdicts on what only a scripted sshpass can produce.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/fake_sshpass.h"
#include "support/ssh_lab.h"

namespace dravel::testing {
namespace {

namespace fs = std::filesystem;

std::string binaryContent(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919) % 251);
  return bytes;
}

TEST(RemoteTransfer, CopiesATreeThroughSsh) {
  SshLab lab;
  const std::string source = lab.scratch() / "tree";
  writeFile(source + "/one file.bin", binaryContent(200000));
  writeFile(source + "/nested/deeper/caf\xc3\xa9.txt", "remote\n");
  const std::string remote = lab.scratch() / "remote";
  const CommandResult result =
      runDravel({source, std::string(SshLab::kHost) + ":" + remote, "-c", "2"}, lab.environment());
  ASSERT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(treeOf(source), treeOf(remote + "/tree"));
  EXPECT_NE(result.out.find("[info] > transferred 2 files, "), std::string::npos) << result.out;
}

TEST(RemoteTransfer, TakesAUserInTheTarget) {
  SshLab lab;
  writeFile(lab.scratch() / "a.txt", "user at host\n");
  const std::string remote = lab.scratch() / "remote";
  const CommandResult result =
      runDravel({lab.scratch() / "a.txt", lab.user() + "@" + SshLab::kHost + ":" + remote},
                lab.environment());
  ASSERT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(readFile(remote + "/a.txt"), "user at host\n");
}

TEST(RemoteTransfer, UnreachableHostEndsTheRunBeforeAnyTransfer) {
  SshLab lab;
  writeFile(lab.scratch() / "a.txt", "never sent\n");
  const std::string remote = lab.scratch() / "remote";
  const CommandResult result = runDravel(
      {lab.scratch() / "a.txt", std::string(SshLab::kDeadHost) + ":" + remote}, lab.environment());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(lines(result.out),
            (std::vector<std::string>{
                "[info] > starting dravel...",
                "[fatal] > encountered an error connection to the remote target (ssh: connect to "
                "host 127.0.0.1 port " +
                    std::to_string(lab.deadPort()) + ": Connection refused)",
                "[fatal] > exiting..."}));
  EXPECT_FALSE(fs::exists(remote));
}

struct ConnectionCase {
  std::string name;
  std::string target;
  std::string sshScenario;  // what the fake does when called for the connection test
  int status;
  std::string fatalExtra;  // the extra of the fatal line; empty when the test passes
  bool sshpassCalled = true;
};

void PrintTo(const ConnectionCase& c, std::ostream* out) { *out << c.name; }

class ConnectionTest : public ::testing::TestWithParam<ConnectionCase> {};

TEST_P(ConnectionTest, GivesItsVerdict) {
  const ConnectionCase& c = GetParam();
  FakeSshpass fake;
  writeFile(fake.scratch() / "a.txt", "a\n");
  fake.scenario("ssh", c.sshScenario);
  const CommandResult result = runDravel({fake.scratch() / "a.txt", c.target}, fake.environment(),
                                         {}, std::chrono::seconds(60));
  EXPECT_EQ(result.status, c.status) << result.out;
  const std::vector<FakeCall> calls = fake.calls();
  if (c.fatalExtra.empty()) {
    ASSERT_GE(calls.size(), 1u);
    EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{"ssh", "nas", "'exit'"}));
  } else {
    EXPECT_EQ(
        lines(result.out),
        (std::vector<std::string>{
            "[info] > starting dravel...",
            "[fatal] > encountered an error connection to the remote target (" + c.fatalExtra + ")",
            "[fatal] > exiting..."}));
    EXPECT_EQ(calls.size(), c.sshpassCalled ? 1u : 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionTest,
    ::testing::Values(
        ConnectionCase{"Passes", "nas:/srv/x", "echo 'remote banner on stdout'", 0, ""},
        ConnectionCase{"OnlyLineFeedsPass", "nas:/srv/x", "printf '\\n\\n' >&2", 0, ""},
        ConnectionCase{
            "TextFailsWithoutItsLineBreaks", "nas:/srv/x",
            "printf 'ssh: Could not resolve hostname nas: Name or service not known\\r\\n' >&2", 1,
            "ssh: Could not resolve hostname nas: Name or service not known"},
        ConnectionCase{"StatusWithoutText", "nas:/srv/x", "status=255", 1,
                       "ssh exited with status 255"},
        ConnectionCase{"KilledWithoutText", "nas:/srv/x", "kill -KILL $$", 1,
                       "ssh was killed by signal 9"},
        ConnectionCase{"HostLikeAnOption", "-oProxyCommand=false:/srv/x", "", 1,
                       "invalid host name", false},
        // More on stderr than a pipe holds, while stdout stays open: both must be read at once.
        ConnectionCase{"ChattyStderrBeforeStdoutCloses", "nas:/srv/x",
                       "head -c 300000 /dev/zero | tr '\\0' 'x' >&2; echo 'done' >&2; echo out", 1,
                       std::string(300000, 'x') + "done"}),
    [](const ::testing::TestParamInfo<ConnectionCase>& info) { return info.param.name; });

TEST(ConnectionTestCommand, PutsTheUserInFrontOfTheHost) {
  FakeSshpass fake;
  writeFile(fake.scratch() / "a.txt", "a\n");
  const CommandResult result =
      runDravel({fake.scratch() / "a.txt", "admin@server:incoming:more"}, fake.environment());
  ASSERT_EQ(result.status, 0) << result.out;
  const std::vector<FakeCall> calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{"ssh", "admin@server", "'exit'"}));
  EXPECT_EQ(calls[1].arguments[6], "admin@server:incoming:more/a.txt");
}

}  // namespace
}  // namespace dravel::testing
