#include "platform/child_output.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/process.h"

namespace dravel::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

struct Followed {
  FollowResult result;
  std::string out;
  size_t largestChunk = 0;
  ExitStatus status;
  Clock::duration took{};
};

// Runs `sh -c script` and follows it to its end with `options` (their onStdout is replaced by
// one that collects the chunks).
Followed followShell(const std::string& script, FollowOptions options = {}) {
  SpawnResult spawn = spawnProcess("sh", {"-c", script});
  EXPECT_FALSE(spawn.error) << spawn.error->text;
  Followed followed;
  options.onStdout = [&](std::string_view chunk) {
    followed.out.append(chunk);
    followed.largestChunk = std::max(followed.largestChunk, chunk.size());
  };
  const Clock::time_point start = Clock::now();
  followed.result = followChild(spawn.child, options);
  followed.took = Clock::now() - start;
  EXPECT_FALSE(spawn.child.stdoutPipe.valid());
  EXPECT_FALSE(spawn.child.stderrPipe.valid());
  const WaitResult waited = waitForChild(spawn.child.pid);
  EXPECT_FALSE(waited.error);
  followed.status = waited.status;
  return followed;
}

TEST(FollowChild, ReadsBothStreamsAtOnceAndHandsStdoutOnInChunks) {
  // Far more than a pipe holds on each stream, written in turns: reading one stream to its end
  // before the other would stall the child for good.
  const Followed followed = followShell(
      "for i in 1 2 3 4; do head -c 300000 /dev/zero | tr '\\0' o; "
      "head -c 10000 /dev/zero | tr '\\0' e >&2; done; exit 4");
  EXPECT_EQ(followed.out, std::string(1200000, 'o'));
  EXPECT_LE(followed.largestChunk, 1024u);
  EXPECT_EQ(followed.result.keptError, std::string(40000, 'e'));
  EXPECT_EQ(followed.result.omittedErrorBytes, 0u);
  EXPECT_FALSE(followed.result.timedOut);
  EXPECT_FALSE(followed.result.stdoutError);
  EXPECT_FALSE(followed.result.stderrError);
  EXPECT_EQ(followed.status.code, 4);
}

TEST(FollowChild, UsesTheChunkSizeItIsGiven) {
  FollowOptions options;
  options.stdoutChunk = 7;
  const Followed followed = followShell("printf '0123456789abcdefghij'", options);
  EXPECT_EQ(followed.out, "0123456789abcdefghij");
  EXPECT_LE(followed.largestChunk, 7u);
}

struct BoundCase {
  std::string name;
  std::string script;  // what the child writes on stderr
  std::string kept;
  uint64_t omitted;
};

void PrintTo(const BoundCase& c, std::ostream* out) { *out << c.name; }

class ErrorBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(ErrorBound, KeepsTheFirst64KiBUpToTheirLastLineEnd) {
  const Followed followed = followShell("{ " + GetParam().script + "; } >&2");
  // The size first: a failed comparison of 64 KiB texts prints them whole.
  ASSERT_EQ(followed.result.keptError.size(), GetParam().kept.size());
  EXPECT_TRUE(followed.result.keptError == GetParam().kept);
  EXPECT_EQ(followed.result.omittedErrorBytes, GetParam().omitted);
  EXPECT_TRUE(followed.status.success());
}

std::string repeated(const std::string& piece, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += piece;
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorBound,
    ::testing::Values(
        BoundCase{"Short", "printf 'one\\ntwo'", "one\ntwo", 0},
        BoundCase{"ExactlyTheBound", "head -c 65536 /dev/zero | tr '\\0' x",
                  std::string(65536, 'x'), 0},
        BoundCase{"OneByteMoreWithoutALineEnd", "head -c 65537 /dev/zero | tr '\\0' x",
                  std::string(65536, 'x'), 1},
        // 6553 whole lines of 10 bytes fit; the 6554th is cut, so it is left out whole.
        BoundCase{"CutBackToTheLastLineEnd", "yes 012345678 | head -c 100000",
                  repeated("012345678\n", 6553), 100000 - 65530},
        // The line end right at the bound: nothing to cut back.
        BoundCase{"LineEndAtTheBound", "yes 0123456789abcde | head -c 70000",
                  repeated("0123456789abcde\n", 4096), 70000 - 65536},
        // Megabytes after the bound are read to the end and dropped; the child never blocks.
        BoundCase{"ManyMegabytes", "printf 'first\\n'; head -c 20000000 /dev/zero", "first\n",
                  20000000}),
    [](const auto& info) { return info.param.name; });

// How the loop learns of the child's end: through a pidfd, or by probing, as on a kernel
// without pidfd_open.
class ChildEnd : public ::testing::TestWithParam<bool> {
 protected:
  static FollowOptions options() {
    FollowOptions options;
    options.watchChildDescriptor = GetParam();
    return options;
  }
};

TEST_P(ChildEnd, StopsReadingASecondAfterTheChildEndedWhenAGrandchildHoldsThePipes) {
  // The grandchild keeps both pipes open for a minute after the child has ended.
  const Followed followed =
      followShell("sleep 60 & echo $!; echo 'said before the end' >&2; exit 0", options());
  EXPECT_LT(followed.took, seconds(20));
  EXPECT_TRUE(followed.status.success());
  EXPECT_EQ(followed.result.keptError, "said before the end\n");
  ASSERT_FALSE(followed.out.empty());
  const pid_t sleeper = std::stoi(followed.out);
  EXPECT_EQ(::kill(sleeper, SIGKILL), 0);
}

TEST_P(ChildEnd, EndsAChildThatOutlivesItsTimeLimit) {
  FollowOptions limited = options();
  limited.timeLimit = milliseconds(300);
  const Followed followed = followShell("echo waiting; exec sleep 60", limited);
  EXPECT_TRUE(followed.result.timedOut);
  EXPECT_EQ(followed.out, "waiting\n");
  EXPECT_TRUE(followed.status.signaled);
  EXPECT_EQ(followed.status.code, SIGTERM);
  EXPECT_LT(followed.took, seconds(20));
}

TEST_P(ChildEnd, TheTimeLimitHoldsAlsoOnceThePipesAreClosed) {
  FollowOptions limited = options();
  limited.timeLimit = milliseconds(300);
  const Followed followed = followShell("exec >&- 2>&-; exec sleep 60", limited);
  EXPECT_TRUE(followed.result.timedOut);
  EXPECT_TRUE(followed.status.signaled);
  EXPECT_LT(followed.took, seconds(20));
}

TEST_P(ChildEnd, AChildThatEndsInTimeIsNotEnded) {
  FollowOptions limited = options();
  limited.timeLimit = seconds(30);
  const Followed followed = followShell("echo quick; exit 3", limited);
  EXPECT_FALSE(followed.result.timedOut);
  EXPECT_EQ(followed.out, "quick\n");
  EXPECT_EQ(followed.status.code, 3);
}

INSTANTIATE_TEST_SUITE_P(Ways, ChildEnd, ::testing::Bool(), [](const auto& info) {
  return info.param ? std::string("Pidfd") : std::string("Probing");
});

}  // namespace
}  // namespace dravel::platform
