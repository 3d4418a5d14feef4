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

// Fills the buffer with a fixed pattern, the same on every run. Since 251 is prime and does not
// divide 7919, each stretch of 251 bytes holds every value from 0 to 250 once: it starts 0, 138,
// 25. Zero bytes, line feeds and bytes above 127 are thus all in the file, so a transfer that
// treated it as text would show up in the comparison.
std::string binaryContent(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919) % 251);
  return bytes;
}

TEST(RemoteTransfer, CopiesATreeThroughSsh) {
  SshLab lab;
  const std::string source = lab.scratch() / "tree";
  // The space in this name and the two UTF-8 bytes of the next one have to come through every
  // command line and shell on the way unchanged.
  writeFile(source + "/one file.bin", binaryContent(200000));
  writeFile(source + "/nested/deeper/caf\xc3\xa9.txt", "remote\n");
  const std::string remote = lab.scratch() / "remote";
  const CommandResult result =
      runDravel({source, std::string(SshLab::kHost) + ":" + remote, "-c", "2"}, lab.environment());
  // An assertion that stops the test, since comparing trees after a failed copy would only bury
  // the run's own output.
  ASSERT_EQ(result.status, 0) << result.out;
  // The source is given without a trailing slash, so its last folder name is recreated and the
  // files land in remote/tree, not in remote itself.
  EXPECT_EQ(treeOf(source), treeOf(remote + "/tree"));
  // Only the start of the summary is compared, because the speed further along the line differs
  // from run to run.
  EXPECT_NE(result.out.find("[info] > transferred 2 files, "), std::string::npos) << result.out;
}

TEST(RemoteTransfer, TakesAUserInTheTarget) {
  SshLab lab;
  writeFile(lab.scratch() / "a.txt", "user at host\n");
  const std::string remote = lab.scratch() / "remote";
  // The target has the form user@host:path. The file is the source itself, so it arrives directly
  // in the remote folder under its own name.
  const CommandResult result =
      runDravel({lab.scratch() / "a.txt", lab.user() + "@" + SshLab::kHost + ":" + remote},
                lab.environment());
  ASSERT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(readFile(remote + "/a.txt"), "user at host\n");
}

// Uses the lab host whose port refuses connections. The run has to stop at the connection test,
// with status 1 and ssh's own words in the fatal line.
TEST(RemoteTransfer, UnreachableHostEndsTheRunBeforeAnyTransfer) {
  SshLab lab;
  writeFile(lab.scratch() / "a.txt", "never sent\n");
  const std::string remote = lab.scratch() / "remote";
  const CommandResult result = runDravel(
      {lab.scratch() / "a.txt", std::string(SshLab::kDeadHost) + ":" + remote}, lab.environment());
  EXPECT_EQ(result.status, 1);
  // The whole output is compared, not searched, so one extra line, such as a transfer's or a
  // summary, fails the test.
  EXPECT_EQ(lines(result.out),
            (std::vector<std::string>{
                "[info] > starting dravel...",
                "[fatal] > encountered an error connection to the remote target (ssh: connect to "
                "host 127.0.0.1 port " +
                    std::to_string(lab.deadPort()) + ": Connection refused)",
                "[fatal] > exiting..."}));
  // The lab's server is this machine, so the remote path can be looked up locally. A missing
  // folder shows that no transfer got far enough to create its target.
  EXPECT_FALSE(fs::exists(remote));
}

// One row of the verdict table. The status and the block together choose how the output is
// checked: status 0 expects the block after the start line, a failure with a block expects exactly
// those lines, and a failure without one expects a single fatal line built from `fatalExtra`. The
// last two members have defaults, so a row may end after `fatalExtra`.
struct ConnectionCase {
  std::string name;
  std::string target;
  std::string sshScenario;  // what the fake does when called for the connection test
  int status;
  std::string fatalExtra;  // the extra of the fatal line; empty when the test passes
  bool sshpassCalled = true;
  // The lines after the start line: the warning block of a test that passes, or the fatal
  // block of one whose text has several lines (then `fatalExtra` is not used).
  std::vector<std::string> block = {};
};

// GoogleTest finds this overload through the type's namespace and uses it when it prints a
// parameter. Without it, the struct would be shown as raw bytes.
void PrintTo(const ConnectionCase& c, std::ostream* out) { *out << c.name; }

class ConnectionTest : public ::testing::TestWithParam<ConnectionCase> {};

// Runs dravel once against the scripted sshpass, then checks both what was printed and how often
// sshpass was called. The calls tell whether the run stopped at the connection test or went on to
// the transfers.
TEST_P(ConnectionTest, GivesItsVerdict) {
  const ConnectionCase& c = GetParam();
  FakeSshpass fake;
  writeFile(fake.scratch() / "a.txt", "a\n");
  // The scenario is shell text. It writes what ssh would have said and sets `status` to the exit
  // status the fake is to end with.
  fake.scenario("ssh", c.sshScenario);
  const CommandResult result = runDravel({fake.scratch() / "a.txt", c.target}, fake.environment(),
                                         {}, std::chrono::seconds(60));
  EXPECT_EQ(result.status, c.status) << result.out;
  const std::vector<FakeCall> calls = fake.calls();
  const std::vector<std::string> printed = lines(result.out);
  // After a passed test the transfers call sshpass too, so the number of calls is only bounded
  // from below and the first one is taken as the connection test.
  if (c.status == 0) {
    ASSERT_GE(calls.size(), 1u);
    // The single quotes belong to the argument: sshpass receives 'exit' with its quotes, and the
    // shell on the remote side is what removes them.
    EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{"ssh", "nas", "'exit'"}));
    ASSERT_GE(printed.size(), c.block.size() + 1) << result.out;
    // Skips the start line and compares as many lines as the block has. For a row without a block
    // both sides are empty.
    EXPECT_EQ(std::vector<std::string>(printed.begin() + 1, printed.begin() + 1 + c.block.size()),
              c.block)
        << result.out;
    EXPECT_TRUE(printed[c.block.size() + 1].starts_with("[info] > ")) << result.out;
  } else if (!c.block.empty()) {
    std::vector<std::string> expected = {"[info] > starting dravel..."};
    expected.insert(expected.end(), c.block.begin(), c.block.end());
    EXPECT_EQ(printed, expected);
    // One call is the connection test alone: after a fatal verdict no transfer may start.
    EXPECT_EQ(calls.size(), 1u);
  } else {
    // A failure with a single line of text, or with none, is told within the fatal line's
    // brackets. Text of several lines goes to the branch above, where each line is printed on its
    // own.
    EXPECT_EQ(
        lines(result.out),
        (std::vector<std::string>{
            "[info] > starting dravel...",
            "[fatal] > encountered an error connection to the remote target (" + c.fatalExtra + ")",
            "[fatal] > exiting..."}));
    // A host that begins with a dash would be read by ssh as an option, so that row expects the
    // run to end without calling sshpass at all.
    EXPECT_EQ(calls.size(), c.sshpassCalled ? 1u : 0u);
  }
}

// Words on stderr win over the fixed sentence for a status: status 5 with text shows the text,
// without text the hint about keys. Status 1 with words counts as logged in and gives a warning,
// while 3 and 255 with words are fatal. In the last row ssh writes 300000 bytes and then "done"
// with its line feed, 300005 in all; 65536 are kept, which leaves the 234469 reported. The row
// names become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionTest,
    ::testing::Values(
        ConnectionCase{"Passes", "nas:/srv/x", "echo 'remote banner on stdout'", 0, ""},
        ConnectionCase{"OnlyLineFeedsPass", "nas:/srv/x", "printf '\\n\\n' >&2", 0, ""},
        ConnectionCase{"TextOfASuccessIsAWarning",
                       "nas:/srv/x",
                       "printf 'first\\r\\n\\r\\nsecond \\033[2J\\r\\n' >&2",
                       0,
                       "",
                       true,
                       {"[warning] > encountered a warning connecting to the remote target",
                        "[warning] > first", "[warning] > second \\033[2J"}},
        ConnectionCase{
            "TextFailsWithoutItsLineBreaks", "nas:/srv/x",
            "printf 'ssh: Could not resolve hostname nas: Name or service not known\\r\\n' >&2;"
            "status=255",
            1, "ssh: Could not resolve hostname nas: Name or service not known"},
        ConnectionCase{"SeveralLinesFollowTheirHeader",
                       "nas:/srv/x",
                       "printf 'line one\\r\\nline two\\r\\n' >&2; status=255",
                       1,
                       "",
                       true,
                       {"[fatal] > encountered an error connection to the remote target",
                        "[fatal] > line one", "[fatal] > line two", "[fatal] > exiting..."}},
        // Logged in, and the remote side would not run the command (a key that may only run
        // rsync): its words are a warning, and the transfers judge the rest.
        ConnectionCase{"RemoteSideRefusesInWords",
                       "nas:/srv/x",
                       "printf 'rrsync error: SSH_ORIGINAL_COMMAND does not run rsync\\n' >&2;"
                       "status=1",
                       0,
                       "",
                       true,
                       {"[warning] > encountered a warning connecting to the remote target (the "
                        "remote side refused the test's command | exit status 1)",
                        "[warning] > rrsync error: SSH_ORIGINAL_COMMAND does not run rsync"}},
        ConnectionCase{"SshpassCannotRunSsh", "nas:/srv/x",
                       "printf 'SSHPASS: Failed to run command: No such file or directory\\n' >&2;"
                       "status=3",
                       1, "SSHPASS: Failed to run command: No such file or directory"},
        ConnectionCase{"UnknownHostKey", "nas:/srv/x", "status=6", 1,
                       "the host key is unknown (sshpass status 6): connect once with ssh to "
                       "check and accept it"},
        ConnectionCase{"PasswordAsked", "nas:/srv/x", "status=5", 1,
                       "the host asked for a password (sshpass status 5): dravel logs in with "
                       "keys only"},
        ConnectionCase{"PasswordAskedWithText", "nas:/srv/x",
                       "printf 'Permission denied, please try again.\\r\\n' >&2; status=5", 1,
                       "Permission denied, please try again."},
        ConnectionCase{"StatusWithoutText", "nas:/srv/x", "status=255", 1,
                       "ssh exited with status 255"},
        ConnectionCase{"KilledWithoutText", "nas:/srv/x", "kill -KILL $$", 1,
                       "ssh was killed by signal 9"},
        ConnectionCase{"HostLikeAnOption", "-oProxyCommand=false:/srv/x", "", 1,
                       "invalid host name", false},
        // More on stderr than a pipe holds, while stdout stays open: both must be read at once.
        // Of a text without a line end in its first 64 KiB, those 64 KiB are kept.
        ConnectionCase{
            "ChattyStderrBeforeStdoutCloses",
            "nas:/srv/x",
            "head -c 300000 /dev/zero | tr '\\0' 'x' >&2; echo 'done' >&2; echo out;"
            "status=255",
            1,
            "",
            true,
            {"[fatal] > encountered an error connection to the remote target",
             "[fatal] > " + std::string(65536, 'x'),
             "[fatal] > (234469 more bytes of output not shown)", "[fatal] > exiting..."}}),
    [](const ::testing::TestParamInfo<ConnectionCase>& info) { return info.param.name; });

// The host ends at the first ":", so in "admin@server:incoming:more" the login goes to
// admin@server and the second colon stays in the path.
TEST(ConnectionTestCommand, PutsTheUserInFrontOfTheHost) {
  FakeSshpass fake;
  writeFile(fake.scratch() / "a.txt", "a\n");
  const CommandResult result =
      runDravel({fake.scratch() / "a.txt", "admin@server:incoming:more"}, fake.environment());
  ASSERT_EQ(result.status, 0) << result.out;
  const std::vector<FakeCall> calls = fake.calls();
  // One file makes exactly two calls, the connection test and then its transfer. The check must
  // stop the test, as both entries are indexed below.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{"ssh", "admin@server", "'exit'"}));
  // With -R, rsync recreates the path that follows "/./" in the source, here just a.txt. The slash
  // at the end of the target makes it a folder to put the file in.
  EXPECT_EQ(calls[1].arguments,
            (std::vector<std::string>{"-p", "", "rsync", "-avz", "--mkpath", "-R",
                                      "--no-implied-dirs", fake.scratch() / "./a.txt",
                                      "admin@server:incoming:more/", "--progress"}));
}

// The connection test runs the ssh that rsync will run: RSYNC_RSH's words when they run ssh,
// else plain ssh. None of the words is ever shown, not even in debug lines.
TEST(ConnectionTestCommand, RunsTheSshOfRsyncRsh) {
  // `remoteShell` is the value given to RSYNC_RSH, `arguments` what the connection test must then
  // pass to sshpass.
  struct Case {
    std::string remoteShell;
    std::vector<std::string> arguments;
  };
  // Quotes group words and are then dropped, so '/keys/backup key' is one argument. A full path
  // whose last part is ssh counts as ssh. An empty value, another program, and a quote that is
  // never closed each fall back to plain ssh, with none of the value's words kept. The marker word
  // stands in every value but the empty one, so the search at the end covers used and rejected
  // values alike.
  for (const Case& c : std::vector<Case>{
           {"ssh -p 2222 -i '/keys/backup key' -o SetEnv=SECRET=hunter2",
            {"ssh", "-p", "2222", "-i", "/keys/backup key", "-o", "SetEnv=SECRET=hunter2", "nas",
             "'exit'"}},
           {"/opt/ssh/bin/ssh -o 'ProxyJump gate-hunter2'",
            {"/opt/ssh/bin/ssh", "-o", "ProxyJump gate-hunter2", "nas", "'exit'"}},
           {"", {"ssh", "nas", "'exit'"}},
           {"rsh -l hunter2", {"ssh", "nas", "'exit'"}},
           {"ssh -p 'hunter2", {"ssh", "nas", "'exit'"}},
       }) {
    FakeSshpass fake;
    writeFile(fake.scratch() / "a.txt", "a\n");
    std::vector<std::string> env = fake.environment();
    env.push_back("RSYNC_RSH=" + c.remoteShell);
    const CommandResult result = runDravel({fake.scratch() / "a.txt", "nas:/srv/x", "-v"}, env);
    const std::vector<FakeCall> calls = fake.calls();
    // The message names the value under test, since all rows run within one test.
    ASSERT_GE(calls.size(), 1u) << c.remoteShell << "\n" << result.out;
    EXPECT_EQ(calls[0].arguments, c.arguments) << c.remoteShell;
    // Searches the complete output of a run with -v, so a debug line that repeated the command
    // would fail here.
    EXPECT_EQ(result.out.find("hunter2"), std::string::npos) << result.out;
  }
}

}  // namespace
}  // namespace dravel::testing
