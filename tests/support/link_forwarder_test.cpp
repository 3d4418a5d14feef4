// The lab's long link stays silent for as long as its test silences it, and then passes again,
// also when the shell that started the tests leaves meanwhile: the kernel sends SIGHUP and
// SIGCONT to a process group with a stopped member once no process outside it holds it in the
// session (an orphaned group), and a suite's tests share the group of the shell's job.

#include "support/link_forwarder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "faults/background_run.h"
#include "support/command.h"
#include "support/interactive_shell.h"

namespace dravel::testing {
namespace {

using std::chrono::milliseconds;

// A loopback socket that closes itself.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

// Whether bytes written at one end of a connection through `link` reach `server`'s side.
bool passes(const LinkForwarder& link, const Socket& server) {
  const Socket client;
  const sockaddr_in through = loopback(link.port());
  if (::connect(client.fd(), reinterpret_cast<const sockaddr*>(&through), sizeof through) != 0) {
    return false;
  }
  pollfd pending{server.fd(), POLLIN, 0};
  if (::poll(&pending, 1, 10000) != 1) return false;
  const Socket accepted(::accept4(server.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  if (accepted.fd() < 0 || ::write(accepted.fd(), "hello", 5) != 5) return false;
  pollfd ready{client.fd(), POLLIN, 0};
  char buffer[8];
  return ::poll(&ready, 1, 10000) == 1 && ::read(client.fd(), buffer, sizeof buffer) == 5;
}

// What a silenced link looks like once the shell's job it runs in has lost its shell: a child
// leads a group of its own, as a shell's job; its child, a test, silences its link; the job's
// leader leaves, and the test finds whether its link is still silent, and whether it passes
// again once resumed.
TEST(LinkForwarder, StaysSilentWhenTheShellOfItsTestsLeaves) {
  const CommandResult result = runInChild([] {
    int leave[2];
    if (::pipe2(leave, O_CLOEXEC) != 0) return;
    const pid_t test = ::fork();
    if (test < 0) return;
    if (test > 0) {
      // The job's leader: it goes when the test says so.
      ::close(leave[1]);
      char byte = 0;
      while (::read(leave[0], &byte, 1) < 0) {
      }
      return;
    }
    ::close(leave[0]);
    // A hang-up that reaches the test itself is not what is looked at here.
    ::signal(SIGHUP, SIG_IGN);
    std::string verdicts;
    {
      const Socket server;
      sockaddr_in address = loopback(0);
      socklen_t length = sizeof address;
      if (::bind(server.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::listen(server.fd(), 4) != 0 ||
          ::getsockname(server.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::_exit(1);
      }
      const LinkForwarder link(ntohs(address.sin_port), milliseconds(10));
      pid_t forwarder = 0;
      for (const ProcessInfo& process : descendantsOf(::getpid())) {
        if (process.name == "delay_forwarder") forwarder = process.pid;
      }
      link.silence();
      waitFor([&] { return stateOf(forwarder) == 'T'; }, std::chrono::seconds(5));
      const pid_t leader = ::getppid();
      ::close(leave[1]);
      waitFor([&] { return ::getppid() != leader; }, std::chrono::seconds(5));
      // The kernel signals the orphaned group as the leader exits; let the signals land.
      std::this_thread::sleep_for(milliseconds(200));
      const char state = stateOf(forwarder);
      verdicts += state == 'T' ? "silent; " : state == '?' || state == 'Z' ? "cut; " : "resumed; ";
      link.resume();
      verdicts += passes(link, server) ? "passes" : "passes no more";
    }
    (void)!::write(STDOUT_FILENO, verdicts.data(), verdicts.size());
    ::_exit(0);
  });
  EXPECT_EQ(result.out, "silent; passes");
}

}  // namespace
}  // namespace dravel::testing
