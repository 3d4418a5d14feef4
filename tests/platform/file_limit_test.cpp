// The open-file fit, under limits set in a child process of the test's own, so that the test's
// own limit stays as it is: the concurrency a hard limit holds, with one child per slot (a
// local run) and with two (a remote run, whose slots each keep a shared connection).

#include "platform/file_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace dravel::platform {
namespace {

struct FitCase {
  std::string name;
  rlim_t limit;  // soft and hard
  int64_t concurrency;
  int64_t childrenPerSlot;
  int64_t fitted;
};

void PrintTo(const FitCase& c, std::ostream* out) { *out << c.name; }

// What fitOpenFileLimit gives under `limit`, computed in a child: its concurrency (up to 250)
// as the exit status, 255 when the limit could not be set.
int fittedUnder(const FitCase& c) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit limit{c.limit, c.limit};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(255);
    const OpenFileFit fit = fitOpenFileLimit(c.concurrency, c.childrenPerSlot);
    ::_exit(fit.concurrency > 250 ? 254 : static_cast<int>(fit.concurrency));
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class OpenFileFitTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(OpenFileFitTest, HoldsEverySlotsChildren) {
  const FitCase& c = GetParam();
  EXPECT_EQ(fittedUnder(c), c.fitted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFileFitTest,
    ::testing::Values(
        // 32 kept aside; 4 for each slot's transfer, 3 more for a child kept beside it.
        FitCase{"LocalRunFitsAsAsked", 256, 56, 1, 56},
        FitCase{"RemoteRunKeepsRoomForEachConnection", 256, 56, 2, 32},
        FitCase{"RemoteRunBelowTheLimitStaysAsAsked", 256, 32, 2, 32},
        FitCase{"LocalRunLowered", 64, 100, 1, 8}, FitCase{"RemoteRunLowered", 64, 100, 2, 4},
        FitCase{"AtLeastOne", 36, 10, 2, 1}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace dravel::platform
