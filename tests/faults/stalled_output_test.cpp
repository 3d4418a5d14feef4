// A stdout that does not take what dravel writes: a pipe that nobody reads (a pager left
// unscrolled) and a device that is full. An ending still ends the run, with its own status,
// soon after the children have gone; a failed write stops the writing, not the copy, and the
// run cannot end as a success. The transfers are the real sshpass and rsync; the scripted
// sshpass only makes files talk and decides when one fails.

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "faults/background_run.h"
#include "platform/error.h"
#include "support/command.h"
#include "support/fake_sshpass.h"

namespace dravel::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A transfer that succeeds after forty lines on stderr of its own, which dravel shows as a
// warning block of some 4 kB: a few of them fill a pipe of one page.
const std::string kTalkingTransfer =
    "for i in $(seq 40); do\n"
    "  echo \"note $i on $name: the peer has a lot to say about this file today\" >&2\n"
    "done\n"
    "usual_transfer \"$@\"\n";

// The line dravel writes on stderr once its stdout has failed with `error`.
std::string cannotWrite(int error) {
  return "dravel: cannot write to standard output: " + platform::errorText(error) + "\n";
}

enum class Ending { kSigterm, kFatal };

struct StalledCase {
  std::string title;
  StdoutTo stdoutTo;
  Ending ending;
  int status;
  std::string err;
};

void PrintTo(const StalledCase& c, std::ostream* out) { *out << c.title; }

class EndingWithAStalledStdout : public ::testing::TestWithParam<StalledCase> {};

TEST_P(EndingWithAStalledStdout, EndsSoonAfterTheChildrenWithItsOwnStatus) {
  const StalledCase& c = GetParam();
  FakeSshpass fake;
  const ScratchDir& scratch = fake.scratch();
  writeFile(scratch / "tree/a_slow.bin", randomBytes(4 << 20, 1));
  fake.scenario("a_slow.bin", kSlowTransfer);
  for (const char* name : {"b1.txt", "b2.txt", "b3.txt", "b4.txt"}) {
    writeFile(scratch / ("tree/" + std::string(name)), "talk\n");
    fake.scenario(name, kTalkingTransfer);
  }
  writeFile(scratch / "tree/c_broken.txt", "broken\n");
  fake.scenario("c_broken.txt", "while [ ! -e '" + (scratch / "fail-now") +
                                    "' ]; do sleep 0.02; done\n"
                                    "echo 'rsync: the receiver broke' >&2\nstatus=12\n");
  BackgroundRun run({dravelBinary(), scratch / "tree", scratch / "copy", "-c", "6"},
                    fake.environment(), c.stdoutTo);
  ASSERT_NE(run.waitForDescendant("rsync", "a_slow.bin", seconds(60)).pid, 0) << run.err();
  ASSERT_NE(run.waitForDescendant("sshpass", "c_broken.txt", seconds(60)).pid, 0) << run.err();
  if (c.stdoutTo == StdoutTo::kOnePagePipe) {
    // Full: dravel's write to it waits until somebody reads, and nobody does.
    const auto deadline = std::chrono::steady_clock::now() + seconds(60);
    while (!run.blockedInPipeWrite() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    ASSERT_TRUE(run.blockedInPipeWrite()) << "stdout did not fill up";
  }
  if (c.ending == Ending::kSigterm) {
    ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
  } else {
    writeFile(scratch / "fail-now", "");
  }

  // The children get SIGTERM and, 5 s later, SIGKILL; dravel itself waits at most 2 s more
  // for a stdout that takes nothing. The guard is generous; without an end, the run would
  // wait for a reader for ever.
  const int status = run.wait(seconds(30));
  ASSERT_NE(status, -1) << "dravel did not end with its stdout stalled";
  EXPECT_EQ(status, c.status);
  const std::vector<ProcessInfo> left = run.leftBehind(milliseconds(2000));
  EXPECT_TRUE(left.empty()) << "still running:\n" << describe(left);
  EXPECT_EQ(run.err(), c.err);
  if (c.stdoutTo == StdoutTo::kOnePagePipe) {
    // What got into the pipe came whole and in order, from its first line on.
    const std::string out = run.readToEnd(seconds(10));
    EXPECT_EQ(out.rfind("[info] > starting dravel...\n", 0), 0U) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Endings, EndingWithAStalledStdout,
    ::testing::Values(
        StalledCase{"SigtermWithAFullPipe", StdoutTo::kOnePagePipe, Ending::kSigterm, 143, ""},
        StalledCase{"FatalLineWithAFullPipe", StdoutTo::kOnePagePipe, Ending::kFatal, 1, ""},
        StalledCase{"SigtermOnAFullDevice", StdoutTo::kFull, Ending::kSigterm, 143,
                    cannotWrite(ENOSPC)},
        StalledCase{"FatalLineOnAFullDevice", StdoutTo::kFull, Ending::kFatal, 1,
                    cannotWrite(ENOSPC)}),
    [](const auto& info) { return info.param.title; });

struct FinishCase {
  std::string title;
  StdoutTo stdoutTo;
  bool failingFile;  // one file fails with rsync's partial code: a finished run's status 2
  int status;
  std::string err;
};

void PrintTo(const FinishCase& c, std::ostream* out) { *out << c.title; }

class FinishingWithAFailingStdout : public ::testing::TestWithParam<FinishCase> {};

TEST_P(FinishingWithAFailingStdout, CopiesEverythingAndEndsWithOne) {
  const FinishCase& c = GetParam();
  FakeSshpass fake;
  const ScratchDir& scratch = fake.scratch();
  writeFile(scratch / "tree/a.txt", "first\n");
  writeFile(scratch / "tree/sub/b.bin", randomBytes(200000, 2));
  fake.scenario("a.txt", kRealTransfer);
  fake.scenario("b.bin", kRealTransfer);
  if (c.failingFile) {
    writeFile(scratch / "tree/c.txt", "partial\n");
    fake.scenario("c.txt", "echo 'rsync: some files vanished' >&2\nstatus=24\n");
  }
  BackgroundRun run({dravelBinary(), scratch / "tree", scratch / "copy", "-c", "2"},
                    fake.environment(), c.stdoutTo);

  const int status = run.wait(seconds(60));
  ASSERT_NE(status, -1) << run.out();
  EXPECT_EQ(status, c.status) << run.out();
  EXPECT_EQ(run.err(), c.err);
  // The copy does not stop with the writing.
  EXPECT_EQ(readFile(scratch / "copy/tree/a.txt"), "first\n");
  EXPECT_EQ(readFile(scratch / "copy/tree/sub/b.bin"), readFile(scratch / "tree/sub/b.bin"));
  EXPECT_TRUE(run.leftBehind(milliseconds(2000)).empty());
  if (c.stdoutTo == StdoutTo::kFile) {
    const std::vector<std::string> printed = lines(run.out());
    ASSERT_FALSE(printed.empty());
    EXPECT_EQ(printed.back().rfind("[info] > dravel finished - exiting...", 0), 0U) << run.out();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FinishingWithAFailingStdout,
    ::testing::Values(
        FinishCase{"EveryFileToAFile", StdoutTo::kFile, false, 0, ""},
        FinishCase{"EveryFileToAFullDevice", StdoutTo::kFull, false, 1, cannotWrite(ENOSPC)},
        FinishCase{"FileLeftToAFile", StdoutTo::kFile, true, 2, ""},
        FinishCase{"FileLeftToAFullDevice", StdoutTo::kFull, true, 1, cannotWrite(ENOSPC)}),
    [](const auto& info) { return info.param.title; });

}  // namespace
}  // namespace dravel::testing
