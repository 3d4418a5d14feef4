// A run whose stdout writer thread cannot be started (the system gives no thread: a shim
// preloaded into dravel refuses every thread that stdout's output starts, and only those)
// writes its lines on the threads that log them, never under the log's lock: it prints every
// line, and a stdout whose reader has gone ends it with 141 as ever, instead of hanging.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "faults/background_run.h"
#include "support/command.h"

namespace dravel::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The code ranges of stdout's output in the built dravel ("START-END ..."), from its symbols.
std::string outputCodeRanges() {
  const CommandResult symbols =
      runCommand({"nm", "--defined-only", "--demangle", "--print-size", dravelBinary()});
  EXPECT_EQ(symbols.status, 0) << symbols.err;
  std::string ranges;
  for (const std::string& line : lines(symbols.out)) {
    std::istringstream fields(line);
    std::string start;
    std::string size;
    std::string type;
    std::string name;
    fields >> start >> size >> type;
    std::getline(fields >> std::ws, name);
    if (type != "t" && type != "T") continue;
    if (!name.starts_with("dravel::log::Output::")) continue;
    const unsigned long long from = std::stoull(start, nullptr, 16);
    const unsigned long long to = from + std::stoull(size, nullptr, 16);
    std::ostringstream range;
    range << std::hex << from << "-" << to << " ";
    ranges += range.str();
  }
  return ranges;
}

// The shim built from its source next to this file, and the environment that preloads it
// into a run.
class WithoutWriterThread : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string source =
        (std::filesystem::path(__FILE__).parent_path() / "failing_threads.c").string();
    const CommandResult built =
        runCommand({"cc", "-shared", "-fPIC", "-o", scratch_ / "failing_threads.so", source});
    ASSERT_EQ(built.status, 0) << built.err;
    const std::string ranges = outputCodeRanges();
    ASSERT_NE(ranges, "") << "no code of stdout's output found in " << dravelBinary();
    environment_ = {"LD_PRELOAD=" + scratch_ / "failing_threads.so",
                    "DRAVEL_FAILING_STARTS=" + ranges,
                    "DRAVEL_REFUSED_STARTS=" + scratch_ / "refused"};
    writeFile(scratch_ / "tree/a.txt", "a\n");
    writeFile(scratch_ / "tree/sub/b.txt", randomBytes(200000, 3));
  }

  // Skips the test when the shim refused no thread: then the program's own pthread_create
  // came first (a sanitizer's), and stdout had its writer thread after all.
  bool shimWasInTheWay() const { return !readFile(scratch_ / "refused").empty(); }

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
