// A peer's text of several lines while the bars are live: its header and its lines reach the
// terminal as one block, with no frame and no other line between them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/fake_sshpass.h"

namespace dravel::testing {
namespace {

struct TerminalRun {
  std::string screen;  // every byte dravel wrote to the terminal
  int status = -1;
};

// Runs dravel with `words` on a fresh 80 x 24 pseudo-terminal in raw mode (bytes arrive as
// written) with `env` added to its environment; `watch` sees the screen after every read.
TerminalRun runOnTerminal(const std::vector<std::string>& words,
                          const std::vector<std::string>& env,
                          const std::function<void(const std::string&)>& watch) {
  winsize size{};
  size.ws_col = 80;
  size.ws_row = 24;
  int master = -1;
  int slave = -1;
  EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
  termios mode{};
  ::tcgetattr(slave, &mode);
  ::cfmakeraw(&mode);
  ::tcsetattr(slave, TCSANOW, &mode);
  std::vector<std::string> argv = {dravelBinary()};
  argv.insert(argv.end(), words.begin(), words.end());
  ExecVectors exec(argv, env);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    ::close(master);
    ::execve(exec.argv()[0], exec.argv(), exec.envp());
    ::_exit(127);
  }
  ::close(slave);
  TerminalRun run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{master, POLLIN, 0};
    if (::poll(&ready, 1, 1000) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(master, buffer, sizeof buffer);
    if (got > 0) {
      run.screen.append(buffer, static_cast<size_t>(got));
      watch(run.screen);
    } else if (got == 0 || errno != EINTR) {
      break;  // EIO: every writer of the terminal has closed it
    }
  }
  ::close(master);
  ::kill(pid, SIGKILL);  // a no-op unless the run hung
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

// Files whose transfers draw progress until the test has seen the block on the screen (or
// dravel has gone), so that bars are live before, during and after it.
void addSlowFiles(FakeSshpass& fake) {
  for (const char* name : {"slow1", "slow2", "slow3"}) {
    writeFile(fake.scratch() / ("src/" + std::string(name)), "slow\n");
    fake.scenario(name,
                  "for i in $(seq 1200); do printf '\\r   1 %s%%' $((i % 90)); "
                  "[ -e \"$FAKE_SSHPASS_SCENARIOS/../seen\" ] && break; kill -0 $PPID || break;"
                  "sleep 0.05; done;"
                  "usual_transfer \"$@\"");
  }
}

struct BlockCase {
  std::string name;
  std::string talk;  // what the talking transfer does
  int status;
  std::string block;  // the bytes that must reach the terminal in one piece
};

void PrintTo(const BlockCase& c, std::ostream* out) { *out << c.name; }

class BlockOnTerminalTest : public ::testing::TestWithParam<BlockCase> {};

TEST_P(BlockOnTerminalTest, StaysWholeWhileBarsAreLive) {
  const BlockCase& c = GetParam();
  FakeSshpass fake;
  addSlowFiles(fake);
  writeFile(fake.scratch() / "src/talker", "t\n");
  // The talker speaks once the test has seen the bars drawn.
  const std::string drawn = fake.scratch() / "fake/drawn";
  const std::string seen = fake.scratch() / "fake/seen";
  fake.scenario("talker", "for i in $(seq 1200); do [ -e '" + drawn +
                              "' ] && break; sleep 0.05; done; " + c.talk);
  std::string block = c.block;
  const std::string file = fake.scratch() / "src/talker";
  for (size_t at = block.find("FILE"); at != std::string::npos; at = block.find("FILE")) {
    block.replace(at, 4, file);
  }
  const std::string header = block.substr(0, block.find('\n'));
  std::vector<std::string> env = fake.environment();
  env.emplace_back("TERM=xterm");
  const TerminalRun run = runOnTerminal({fake.scratch() / "src", fake.scratch() / "dst", "-c", "4"},
                                        env, [&](const std::string& screen) {
                                          if (screen.find("slow3") != std::string::npos)
                                            writeFile(drawn, "");
                                          if (screen.find(header) != std::string::npos)
                                            writeFile(seen, "");
                                        });
  writeFile(seen, "");
  EXPECT_EQ(run.status, c.status) << run.screen;
  const size_t at = run.screen.find(header);
  ASSERT_NE(at, std::string::npos) << run.screen;
  EXPECT_EQ(run.screen.substr(at, block.size()), block) << run.screen;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockOnTerminalTest,
    ::testing::Values(
        BlockCase{"Warning", "printf 'one\\r\\ntwo\\r\\nthree\\r\\n' >&2; usual_transfer \"$@\"", 0,
                  "[warning] > encountered a warning transferring a file (FILE)\n"
                  "[warning] > one\n[warning] > two\n[warning] > three\n"},
        BlockCase{"Fatal", "printf 'one\\ntwo\\nthree\\n' >&2; status=12", 1,
                  "[fatal] > encountered an error transferring a file (FILE | exit status 12)\n"
                  "[fatal] > one\n[fatal] > two\n[fatal] > three\n[fatal] > exiting...\n"}),
    [](const ::testing::TestParamInfo<BlockCase>& info) { return info.param.name; });

}  // namespace
}  // namespace dravel::testing
