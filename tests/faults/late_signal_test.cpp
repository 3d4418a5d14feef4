// A SIGTERM that comes as a short run finishes: the run ends one way only. Either it finished
// (the finish line last, status 0, no stop line) or the signal ended it (the stop line, status
// 143, no finish line); a signal that comes once the finished run has begun to end prints
// nothing and changes nothing.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "faults/background_run.h"
#include "support/command.h"

namespace dravel::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr std::string_view kFinishLine = "[info] > dravel finished - exiting...";
constexpr std::string_view kStopLine =
    "[error] > stopping on a signal, ending the running transfers (SIGTERM)";

// How one run ended.
struct Outcome {
  int status = -1;
  std::string out;
};

// A run of the tree's two files whose stdout is a one-page pipe that the test reads only once
// it has sent SIGTERM `after` the start (not at all when `after` is empty). The long source
// name fills the pipe with the first lines: from then on the run's writer waits in its write,
// and a finished run waits at the very end, its finish line queued, for as long as the test
// likes. A signal that comes then finds the run in the last moment before its exit.
Outcome runSignalledAt(const ScratchDir& scratch, const std::string& source, int index,
                       std::optional<milliseconds> after) {
  BackgroundRun run({dravelBinary(), "-v", source, scratch / ("copy" + std::to_string(index))}, {},
                    after ? StdoutTo::kOnePagePipe : StdoutTo::kPipe);
  if (after) {
    std::this_thread::sleep_for(*after);
    // The run may have exited already; it is not reaped before wait, so its pid is still its.
    EXPECT_EQ(::kill(run.pid(), SIGTERM), 0);
  }
  run.readToEnd(seconds(60));
  Outcome outcome;
  outcome.status = run.wait(seconds(60));
  outcome.out = run.out();
  EXPECT_EQ(run.err(), "");
  return outcome;
}

// `out` with the long source name written SOURCE, for a message that can be read.
std::string shortened(std::string out, const std::string& source) {
  for (size_t at = out.find(source); at != std::string::npos; at = out.find(source, at)) {
    out.replace(at, source.size(), "SOURCE");
  }
  return out;
}

TEST(LateSignal, EndsTheRunEitherAsFinishedOrAsStoppedNeverBoth) {
  ScratchDir scratch;
  writeFile(scratch / "tree/a.txt", "a\n");
  writeFile(scratch / "tree/b.txt", "b\n");
  std::string source = scratch.path() + "/";
  while (source.size() < 3400) source += "./";
  source += "tree";

  // How long the whole run takes here, unsignalled; the signals then come at points spread
  // from well inside the run to well after its finish line.
  const auto start = steady_clock::now();
  const Outcome unsignalled = runSignalledAt(scratch, source, 0, std::nullopt);
  const auto whole = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
  ASSERT_EQ(unsignalled.status, 0) << unsignalled.out;
  ASSERT_TRUE(lines(unsignalled.out).back().starts_with(kFinishLine)) << unsignalled.out;

  int finished = 0;
  int stopped = 0;
  int index = 1;
  for (int round = 0; round < 2; ++round) {
    for (const int percent : {20, 40, 60, 70, 80, 85, 90, 95, 100, 105, 110, 120, 140, 170, 200}) {
      const milliseconds after = whole * percent / 100;
      const Outcome outcome = runSignalledAt(scratch, source, index++, after);
      const bool finishLine = outcome.out.find(kFinishLine) != std::string::npos;
      const bool stopLine = outcome.out.find(kStopLine) != std::string::npos;
      const std::string context = "SIGTERM after " + std::to_string(after.count()) + " ms of a " +
                                  std::to_string(whole.count()) + " ms run\n" +
                                  shortened(outcome.out, source);
      ASSERT_NE(finishLine, stopLine) << context;
      if (finishLine) {
        ++finished;
        EXPECT_EQ(outcome.status, 0) << context;
        EXPECT_TRUE(lines(outcome.out).back().starts_with(kFinishLine)) << context;
      } else {
        ++stopped;
        EXPECT_EQ(outcome.status, 128 + SIGTERM) << context;
      }
    }
  }
  // How often each ending comes is the machine's affair: only shown.
  RecordProperty("finished", finished);
  RecordProperty("stopped", stopped);
}

}  // namespace
}  // namespace dravel::testing
