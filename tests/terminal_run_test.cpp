// The built program on a pseudo-terminal, as a user sees it: the live bars, the cursor
// sequences between frames, colour, and the final frame kept above the summary.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "faults/background_run.h"
#include "support/command.h"
#include "support/fake_sshpass.h"

namespace dravel {
namespace {

struct TerminalRun {
  std::string screen;  // every byte dravel wrote to the terminal
  int status = -1;
};

// Runs dravel with `words` on a fresh 80 x 24 pseudo-terminal (raw mode, so bytes arrive as
// written) with `env` added to its environment. With `interruptWhen`, the terminal is the
// run's controlling terminal and turns Ctrl-C into SIGINT; once `interruptWhen(pid)` holds,
// Ctrl-C is typed at it while the run's latest output is still unread, which the terminal
// throws away as a real one does.
TerminalRun runOnTerminal(const std::vector<std::string>& words,
                          const std::vector<std::string>& env,
                          const std::function<bool(pid_t)>& interruptWhen = {}) {
  winsize size{};
  size.ws_col = 80;
  size.ws_row = 24;
  int master = -1;
  int slave = -1;
  EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
  termios mode{};
  ::tcgetattr(slave, &mode);
  ::cfmakeraw(&mode);
  if (interruptWhen) mode.c_lflag |= ISIG;
  ::tcsetattr(slave, TCSANOW, &mode);

  std::vector<std::string> argv = {testing::dravelBinary()};
  argv.insert(argv.end(), words.begin(), words.end());
  testing::ExecVectors exec(argv, env);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    if (interruptWhen) ::ioctl(slave, TIOCSCTTY, 0);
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
  bool interrupted = !interruptWhen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!interrupted && interruptWhen(pid)) {
      interrupted = true;
      // A few frames pile up unread, for the interrupt to throw away.
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      EXPECT_EQ(::write(master, "\x03", 1), 1);
    }
    pollfd ready{master, POLLIN, 0};
    if (::poll(&ready, 1, interrupted ? 1000 : 20) <= 0) continue;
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

// A scenario of the scripted sshpass that runs the real sshpass and rsync for the file.
const std::string kRealTransfer = "exec /usr/bin/sshpass \"$@\"\n";
// The real transfer at 50 kB/s: a file of a few MB stays at work for a minute or more.
const std::string kSlowTransfer =
    "exec /usr/bin/sshpass \"${@:1:3}\" --bwlimit=50 \"${@:4}\"\n";

// Bytes that rsync's compression cannot shrink, so that its bandwidth limit holds.
std::string incompressible(size_t size) {
  std::mt19937_64 random(size);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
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

// A fatal line while bars are live ends the run there: the bars give way to the fatal lines,
// and nothing is drawn after them, while the other transfer is being ended.
TEST(TerminalRun, FatalLineIsTheLastThingOnTheScreen) {
  testing::FakeSshpass fake;
  const testing::ScratchDir& scratch = fake.scratch();
  testing::writeFile(scratch / "tree/a_slow.bin", incompressible(4 << 20));
  testing::writeFile(scratch / "tree/b_broken.txt", "broken\n");
  fake.scenario("a_slow.bin", kSlowTransfer);
  // Fails once the slow copy is under way and a few frames have been drawn.
  fake.scenario("b_broken.txt", "while ! ls '" + scratch / "copy/tree" +
                                    "'/.a_slow.bin.* >/dev/null 2>&1; do sleep 0.02; done\n"
                                    "sleep 0.5\necho 'rsync: the receiver broke' >&2\nstatus=12\n");
  std::vector<std::string> env = fake.environment();
  env.emplace_back("TERM=xterm");
  const TerminalRun run = runOnTerminal({scratch / "tree", scratch / "copy", "-c", "2"}, env);
  EXPECT_EQ(run.status, 1) << run.screen;
  const std::string ending = "[fatal] > rsync: the receiver broke\n[fatal] > exiting...\n";
  ASSERT_GE(run.screen.size(), ending.size());
  EXPECT_EQ(run.screen.substr(run.screen.size() - ending.size()), ending) << run.screen;
  EXPECT_NE(run.screen.find("Total "), std::string::npos) << "no frame was drawn\n" << run.screen;
}

// Ctrl-C typed at the terminal while bars are live: the stop line starts a line of its own,
// nothing moves up over what the terminal may have thrown away, and the run shows its last
// frame and the summary of what it copied below the stop line.
TEST(TerminalRun, CtrlCShowsTheStopLineTheLastFrameAndTheSummary) {
  testing::FakeSshpass fake;
  const testing::ScratchDir& scratch = fake.scratch();
  testing::writeFile(scratch / "tree/a.txt", "first\n");
  testing::writeFile(scratch / "tree/b.txt", "second\n");
  testing::writeFile(scratch / "tree/c_slow.bin", incompressible(4 << 20));
  fake.scenario("a.txt", kRealTransfer);
  fake.scenario("b.txt", kRealTransfer);
  fake.scenario("c_slow.bin", kSlowTransfer);
  std::vector<std::string> env = fake.environment();
  env.emplace_back("TERM=xterm");

  const TerminalRun run =
      runOnTerminal({scratch / "tree", scratch / "copy", "-c", "1"}, env, [](pid_t pid) {
        for (const testing::ProcessInfo& process : testing::descendantsOf(pid)) {
          if (process.name == "rsync" &&
              process.commandLine.find("c_slow.bin") != std::string::npos) {
            return true;
          }
        }
        return false;
      });
  const std::string& screen = run.screen;
  EXPECT_EQ(run.status, 130) << screen;

  const std::string stopLine =
      "[error] > stopping on a signal, ending the running transfers (SIGINT)\n";
  const size_t stop = screen.find(stopLine);
  ASSERT_NE(stop, std::string::npos) << screen;
  EXPECT_EQ(screen.find(stopLine, stop + 1), std::string::npos) << "one stop line";
  // At the start of a line, over whatever part of a bar line was left on it.
  EXPECT_EQ(screen.substr(0, stop).substr(stop >= 4 ? stop - 4 : 0), "\r\x1b[K") << screen;
  const std::string after = screen.substr(stop + stopLine.size());
  EXPECT_FALSE(std::regex_search(after, std::regex("\x1b\\[[0-9]+A")))
      << "moved up after the stop\n"
      << after;

  // The last frame below the stop line: the two files done, the slow one as it stood.
  const size_t summary = after.find("[info] > transferred 2 files, ");
  ASSERT_NE(summary, std::string::npos) << after;
  const std::string lastFrame = after.substr(0, summary);
  EXPECT_NE(lastFrame.find("c_slow.bin"), std::string::npos) << lastFrame;
  EXPECT_NE(lastFrame.find("2 / 3"), std::string::npos) << lastFrame;
  EXPECT_EQ(after.find('\n', summary), after.size() - 1) << "the summary comes last\n" << after;
  EXPECT_EQ(screen.find("dravel finished"), std::string::npos) << screen;
  EXPECT_EQ(testing::readFile(scratch / "copy/tree/b.txt"), "second\n");
}

}  // namespace
}  // namespace dravel
