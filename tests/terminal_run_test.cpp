// The built program on a pseudo-terminal, as a user sees it: the live bars, the cursor
// sequences between frames, colour, and the final frame kept above the summary.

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
#include <string>
#include <vector>

#include "support/command.h"

namespace dravel {
namespace {

struct TerminalRun {
  std::string screen;  // every byte dravel wrote to the terminal
  int status = -1;
};

// Runs dravel with `words` on a fresh 80 x 24 pseudo-terminal (raw mode, so bytes arrive as
// written) with `env` added to its environment.
TerminalRun runOnTerminal(const std::vector<std::string>& words,
                          const std::vector<std::string>& env) {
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

  std::vector<std::string> argv = {testing::dravelBinary()};
  argv.insert(argv.end(), words.begin(), words.end());
  testing::ExecVectors exec(argv, env);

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

size_t count(const std::string& text, const std::string& piece) {
  size_t found = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++found;
  }
  return found;
}

TEST(TerminalRun, DrawsLiveBarsAndKeepsTheFinalFrameAboveTheSummary) {
  testing::ScratchDir scratch;
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
    testing::writeFile(scratch / ("photos/" + std::string(name)), std::string(1 << 20, 'x'));
  }
  const TerminalRun run =
      runOnTerminal({scratch / "photos", scratch / "backup", "-c", "2"}, {"TERM=xterm"});
  const std::string& screen = run.screen;
  EXPECT_EQ(run.status, 0) << screen;
  EXPECT_EQ(testing::readFile(scratch / "backup/photos/b.bin"), std::string(1 << 20, 'x'));

  // Log lines as in a pipe, then frames redrawn in place: cursor up over the last frame,
  // erase its first row, and the rest of the screen from the row below.
  EXPECT_NE(screen.find("[info] > starting dravel...\n"), std::string::npos) << screen;
  EXPECT_GE(count(screen, "\x1b[J"), 1U) << screen;
  EXPECT_NE(screen.find("A\x1b[K\x1b[B\x1b[J\x1b[A"), std::string::npos) << screen;

  // The final frame: every file finished, green with the check mark, Total at 3 / 3, and the
  // summary printed below it.
  const size_t summary = screen.find("[info] > transferred 3 files");
  ASSERT_NE(summary, std::string::npos) << screen;
  const size_t lastTotal = screen.rfind("Total ");
  ASSERT_NE(lastTotal, std::string::npos) << screen;
  EXPECT_LT(lastTotal, summary);
  EXPECT_NE(screen.find("3 / 3", lastTotal), std::string::npos) << screen.substr(lastTotal);
  const std::string finalFrame = screen.substr(0, summary);
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
    EXPECT_NE(finalFrame.find("\x1b[32m" + std::string(name)), std::string::npos) << name;
  }
  EXPECT_NE(finalFrame.find("\xef\x80\x8c"), std::string::npos);  // U+F00C
  EXPECT_EQ(screen.find("\x1b[", summary), std::string::npos) << "nothing drawn after the wait";
  EXPECT_NE(screen.find("[info] > dravel finished - exiting..."), std::string::npos);
}

TEST(TerminalRun, NoColorKeepsTheBarsButDropsTheColours) {
  testing::ScratchDir scratch;
  testing::writeFile(scratch / "one.txt", "one\n");
  testing::writeFile(scratch / "two.txt", "two\n");
  for (const std::string& setting : {std::string("NO_COLOR=1"), std::string("TERM=dumb")}) {
    testing::ScratchDir target;
    const TerminalRun run = runOnTerminal({scratch.path(), target.path()}, {"TERM=xterm", setting});
    EXPECT_EQ(run.status, 0) << run.screen;
    EXPECT_NE(run.screen.find("Total "), std::string::npos) << setting;
    for (const char* colour : {"\x1b[31m", "\x1b[32m", "\x1b[33m", "\x1b[0m"}) {
      EXPECT_EQ(run.screen.find(colour), std::string::npos) << setting << run.screen;
    }
  }
}

}  // namespace
}  // namespace dravel
