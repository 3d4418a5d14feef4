/*
 * Runs the built program on a pseudo-terminal and returns its output and exit status. One loop in
 * the parent both reads the screen and asks the watch's conditions whether to type Ctrl-C or
 * Ctrl-S, so the callbacks run on the caller's thread and hold up reading while they work. The
 * child is killed and reaped after the loop, however it ended.
 */
#include "support/pty_run.h"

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
#include <thread>

#include "support/command.h"

namespace dravel::testing {

TerminalRun runOnTerminal(const std::vector<std::string>& words,
                          const std::vector<std::string>& env, const TerminalWatch& watch) {
  winsize size{};
  size.ws_col = 80;
  size.ws_row = 24;
  int master = -1;
  int slave = -1;
  EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
  termios mode{};
  ::tcgetattr(slave, &mode);
  ::cfmakeraw(&mode);
  // cfmakeraw() turned off ISIG and IXON; each is put back only for the watch that needs the
  // terminal to act on its key.
  if (watch.interruptWhen) mode.c_lflag |= ISIG;
  if (watch.pauseWhen) mode.c_iflag |= IXON;
  ::tcsetattr(slave, TCSANOW, &mode);

  std::vector<std::string> argv = {dravelBinary()};
  argv.insert(argv.end(), words.begin(), words.end());
  ExecVectors exec(argv, env);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    if (watch.interruptWhen) ::ioctl(slave, TIOCSCTTY, 0);
    // Standard input is not the terminal; only stdout and stderr are.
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
  // A missing condition counts as already done, so the loop does not call an empty function.
  bool interrupted = !watch.interruptWhen;
  bool paused = !watch.pauseWhen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!interrupted && watch.interruptWhen(pid)) {
      interrupted = true;
      // A few frames pile up unread, for the interrupt to throw away.
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      EXPECT_EQ(::write(master, "\x03", 1), 1);
    }
    if (!paused && watch.pauseWhen(pid)) {
      paused = true;
      EXPECT_EQ(::write(master, "\x13", 1), 1);
      if (watch.whilePaused) watch.whilePaused(pid);
    }
    pollfd ready{master, POLLIN, 0};
    // While an interrupt is still awaited, a quiet terminal holds the loop for 20 ms at most, so
    // interruptWhen is asked often; otherwise a wait may last a second.
    if (::poll(&ready, 1, interrupted ? 1000 : 20) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(master, buffer, sizeof buffer);
    if (got > 0) {
      run.screen.append(buffer, static_cast<size_t>(got));
      if (watch.onOutput) watch.onOutput(run.screen);
    } else if (got == 0 || errno != EINTR) {
      break;  // EIO: every writer of the terminal has closed it
    }
  }
  ::close(master);
  ::kill(pid, SIGKILL);  // a no-op unless the run hung
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  // A child that had already exited keeps its own status in spite of the SIGKILL; one that was
  // still running is ended by it and gives -1.
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

}  // namespace dravel::testing
