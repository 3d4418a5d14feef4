// Whether the job runs in its terminal's foreground, on a pseudo-terminal that a session of
// the test's own has or has not as its controlling terminal.

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "platform/terminal.h"

namespace dravel::platform {
namespace {

// The exit status of a child that reaped `pid`'s: its own status, 3 when it did not exit.
int statusOf(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 3;
  return WEXITSTATUS(status);
}

struct ForegroundCase {
  std::string name;
  bool controlling;  // the terminal is the session's controlling terminal
  bool ownGroup;     // asked from the session leader's group, the terminal's first foreground
  bool foreground;
};

void PrintTo(const ForegroundCase& c, std::ostream* out) { *out << c.name; }

class InForeground : public ::testing::TestWithParam<ForegroundCase> {};

TEST_P(InForeground, TellsTheBackgroundOfTheControllingTerminalOnly) {
  const ForegroundCase& c = GetParam();
  // 1 for the foreground, 0 for the background, 3 when the session could not be set up.
  const pid_t session = ::fork();
  ASSERT_GE(session, 0);
  if (session == 0) {
    int master = -1;
    int slave = -1;
    if (::setsid() < 0 || ::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) ::_exit(3);
    if (c.controlling && ::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(3);
    if (c.ownGroup) ::_exit(inForeground(slave) ? 1 : 0);
    // A job of its own, as a shell starts one in the background.
    const pid_t job = ::fork();
    if (job == 0) {
      if (::setpgid(0, 0) != 0) ::_exit(3);
      ::_exit(inForeground(slave) ? 1 : 0);
    }
    ::_exit(job < 0 ? 3 : statusOf(job));
  }
  EXPECT_EQ(statusOf(session), c.foreground ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, InForeground,
    ::testing::Values(ForegroundCase{"ForegroundGroup", true, true, true},
                      ForegroundCase{"BackgroundGroup", true, false, false},
                      ForegroundCase{"NotControllingLeader", false, true, true},
                      ForegroundCase{"NotControllingOtherGroup", false, false, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace dravel::platform
