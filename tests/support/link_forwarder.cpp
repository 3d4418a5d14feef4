#include "support/link_forwarder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

namespace dravel::testing {
namespace {

// A signal may interrupt the wait, so it is repeated; otherwise the child could stay behind as a
// zombie.
void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

LinkForwarder::LinkForwarder(int targetPort, std::chrono::milliseconds oneWayDelay,
                             double bytesPerSecond)
    : targetPort_(targetPort), delay_(oneWayDelay), rate_(bytesPerSecond) {
  start(0);
}

LinkForwarder::~LinkForwarder() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    reap(pid_);
  }
}

void LinkForwarder::start(int listenPort) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
  const std::string program = DRAVEL_LINK_FORWARDER;
  const std::string target = std::to_string(targetPort_);
  const std::string delay = std::to_string(delay_.count());
  const std::string listen = std::to_string(listenPort);
  const std::string rate = std::to_string(static_cast<long long>(rate_));
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A process group of its own: in the test's (a suite's, shared with every test) a silenced
    // forwarder is a stopped member, and when the shell that started the suite leaves, the
    // kernel sends the orphaned group SIGHUP and SIGCONT, which cut the link or end its
    // silence. In a group of its own, its test holds it for as long as the test runs.
    ::setpgid(0, 0);
    ::dup2(ends[1], STDOUT_FILENO);
    ::execl(program.c_str(), program.c_str(), target.c_str(), delay.c_str(), listen.c_str(),
            rate.c_str(), nullptr);
    ::_exit(127);
  }
  // Set on both sides, so that the group is made before the test can silence it.
  ::setpgid(pid, pid);
  ::close(ends[1]);
  std::string printed;
  char buffer[64];
  while (printed.find('\n') == std::string::npos) {
    const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    printed.append(buffer, static_cast<size_t>(got));
  }
  ::close(ends[0]);
  const int port = std::atoi(printed.c_str());
  if (port <= 0) {
    ::kill(pid, SIGKILL);
    reap(pid);
    throw std::runtime_error("the forwarder did not start: " + program);
  }
  pid_ = pid;
  port_ = port;
}

void LinkForwarder::silence() const { ::kill(pid_, SIGSTOP); }

void LinkForwarder::resume() const { ::kill(pid_, SIGCONT); }

void LinkForwarder::cut() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  reap(pid_);
  // Makes a second cut() do nothing and keeps the destructor from signalling a reaped pid.
  pid_ = -1;
}

void LinkForwarder::restore() {
  // The port may still be held for a moment by the connections the kernel is closing.
  for (int attempt = 0; attempt < 50; ++attempt) {
    try {
      start(port_);
      return;
    } catch (const std::runtime_error&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // After 50 failed tries, with 5 seconds of pauses in all, one last try runs outside the try
  // block so that its exception reaches the caller.
  start(port_);
}

}  // namespace dravel::testing
