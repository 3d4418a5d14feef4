/*
 * Runs bash as a child on a pseudo-terminal while a reader thread gathers what the terminal shows.
 * The test's thread writes keys to the master end, and the reader appends output to screen_ under
 * mutex_; the two otherwise talk through atomic flags. Ending takes a fixed order: the child is
 * reaped, stop_ is set, the reader is joined, and only then is the master end closed.
 */
#include "support/interactive_shell.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/command.h"

namespace dravel::testing {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The condition is tested once more after the deadline, so even a zero timeout looks once and a
// late success still counts.
bool waitFor(const std::function<bool()>& holds, std::chrono::steady_clock::duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (holds()) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return holds();
}

InteractiveShell::InteractiveShell(const std::vector<std::string>& env, int columns, int rows,
                                   const std::string& folder) {
  winsize size{};
  size.ws_col = static_cast<unsigned short>(columns);
  size.ws_row = static_cast<unsigned short>(rows);
  int slave = -1;
  EXPECT_EQ(::openpty(&master_, &slave, nullptr, nullptr, &size), 0);
  // Built before the fork, so the child has only system calls left to make before execve.
  ExecVectors exec({"/bin/bash", "--norc", "--noprofile", "-i"}, env);
  pid_ = ::fork();
  // setsid() must come before TIOCSCTTY: only a session leader without a terminal can take one as
  // its controlling terminal.
  if (pid_ == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    for (int fd = 0; fd < 3; ++fd) ::dup2(slave, fd);
    ::close(master_);
    ::close(slave);
    if (!folder.empty() && ::chdir(folder.c_str()) != 0) ::_exit(126);
    ::execve(exec.argv()[0], exec.argv(), exec.envp());
    ::_exit(127);
  }
  ::close(slave);
  reader_ = std::thread([this] { readScreen(); });
}

InteractiveShell::~InteractiveShell() {
  // waitForExit() sets pid_ to -1 once it has reaped the shell, so no signal goes to a pid that
  // may belong to another process by now.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  stop_ = true;
  if (reader_.joinable()) reader_.join();
  ::close(master_);
}

void InteractiveShell::type(const std::string& keys) {
  EXPECT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
}

std::string InteractiveShell::screen() const {
  std::lock_guard lock(mutex_);
  return screen_;
}

int InteractiveShell::waitForExit(std::chrono::steady_clock::duration timeout) {
  int status = 0;
  // WNOHANG keeps each look from blocking, so the timeout holds; the look that succeeds also reaps
  // the shell.
  const bool ended = waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
  if (!ended) return -1;
  pid_ = -1;
  // What the shell wrote last may still wait in the terminal: the screen is whole once the
  // reader has met the terminal's end (every writer gone), or after a generous wait.
  waitFor([&] { return readerDone_.load(); }, seconds(10));
  stop_ = true;
  reader_.join();
  // A shell ended by a signal gives -1 too, the same as a timeout.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void InteractiveShell::readScreen() {
  readScreenUntilTheEnd();
  readerDone_ = true;
}

void InteractiveShell::readScreenUntilTheEnd() {
  while (!stop_) {
    if (paused_) {
      std::this_thread::sleep_for(milliseconds(5));
      continue;
    }
    pollfd ready{master_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stop_ and paused_ while the terminal is quiet.
    if (::poll(&ready, 1, 50) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(master_, buffer, sizeof buffer);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      break;  // EIO: every writer has closed the terminal
    }
    // Locked for the append alone, so screen() does not wait for a poll or a read.
    std::lock_guard lock(mutex_);
    screen_.append(buffer, static_cast<size_t>(got));
  }
}

}  // namespace dravel::testing
