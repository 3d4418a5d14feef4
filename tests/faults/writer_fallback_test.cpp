// A run whose stdout writer thread cannot be started (the system gives no thread: a shim
// preloaded into dravel refuses every thread that stdout's output starts, and only those)
// writes its lines on the threads that log them, never under the log's lock: it prints every
// line, and a stdout whose reader has gone ends it with 141 as ever, instead of hanging.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "faults/background_run.h"
#include "faults/refused_threads.h"
#include "support/command.h"

namespace dravel::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The shim aimed at stdout's output, and a small tree to copy.
class WithoutWriterThread : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_ = refused_.environment();
    writeFile(scratch_ / "tree/a.txt", "a\n");
    writeFile(scratch_ / "tree/sub/b.txt", randomBytes(200000, 3));
  }

  // Skips the test when the shim refused no thread: then the program's own pthread_create
  // came first (a sanitizer's), and stdout had its writer thread after all.
  bool shimWasInTheWay() const { return refused_.refusedAny(); }

  const RefusedThreads refused_{"dravel::log::Output::"};
  ScratchDir scratch_;
  std::vector<std::string> environment_;
};

// A run's lines with what changes from run to run (times, speeds) taken out.
std::string withoutFigures(const std::string& out) {
  static const std::regex kFigures(R"(\[[0-9]+ms\]|\([0-9.]+ [a-z/]+\))");
  return std::regex_replace(out, kFigures, "#");
}

TEST_F(WithoutWriterThread, RunPrintsEveryLineAndCopiesEveryFile) {
  const std::vector<std::string> words = {"-v", scratch_ / "tree", scratch_ / "copy", "-c", "2"};
  const CommandResult usual = runDravel(words);
  ASSERT_EQ(usual.status, 0) << usual.out;
  std::filesystem::remove_all(scratch_ / "copy");

  const CommandResult result = runDravel(words, environment_);
  if (!shimWasInTheWay()) GTEST_SKIP() << "this build's own pthread_create comes first";
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(withoutFigures(result.out), withoutFigures(usual.out));
  EXPECT_EQ(lines(result.out).size(), 9U) << result.out;
  EXPECT_EQ(treeOf(scratch_ / "copy/tree"), treeOf(scratch_ / "tree"));
}

TEST_F(WithoutWriterThread, StdoutClosedByItsReaderEndsTheRunWith141) {
  BackgroundRun run({dravelBinary(), scratch_ / "tree", scratch_ / "copy", "-c", "2"}, environment_,
                    StdoutTo::kPipe);
  run.closeStdout();
  const int status = run.wait(seconds(60));
  if (!shimWasInTheWay()) GTEST_SKIP() << "this build's own pthread_create comes first";
  ASSERT_NE(status, -1) << "dravel hung after its stdout's reader had gone";
  EXPECT_EQ(status, 141);
  EXPECT_EQ(run.err(), "");
  const std::vector<ProcessInfo> left = run.leftBehind(milliseconds(2000));
  EXPECT_TRUE(left.empty()) << "still running:\n" << describe(left);
}

}  // namespace
}  // namespace dravel::testing
