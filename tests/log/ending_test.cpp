// The claims of the run's ending in the log: a fatal line, a write to a stdout whose reader has
// gone, a thread that claims it to end the run itself, and the run that has finished. The first
// of them wins (a broken pipe still ends a finished run); the others print nothing and leave
// its exit status alone. The program's ending is stood in for by endings that say they ran.
// Each case runs in a child: an ending is for good.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/log.h"
#include "log/no_new_threads.h"
#include "support/command.h"

namespace dravel::log {
namespace {

// What the endings and the test's threads report, written straight to stderr.
void note(std::string_view text) { (void)!::write(STDERR_FILENO, text.data(), text.size()); }

// How the thread that holds the ending leaves: its lines out, for a bounded time, then the exit.
[[noreturn]] void exitAfterOutput(int status) {
  flushStandardOutputFor(kOutputGrace);
  ::_exit(status);
}

// What the stand-in endings say once they have claimed the ending.
std::string_view gEndingNote;

void noteAndEndFatally(std::string_view lines) {
  const int status = claimEndingFatally(lines);
  note(gEndingNote);
  exitAfterOutput(status);
}

void noteAndEndOnBrokenPipe() {
  if (!claimEndingOnBrokenPipe()) return;
  note(gEndingNote);
  ::_exit(kBrokenPipeStatus);
}

// Installs the stand-in endings, which say `text` on stderr once they hold the ending.
void installNotingEndings(std::string_view text) {
  gEndingNote = text;
  installEndings({.fatal = noteAndEndFatally, .brokenPipe = noteAndEndOnBrokenPipe});
}

// Points stdout at a pipe whose reader has gone.
void breakStdout() {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  ::dup2(ends[1], STDOUT_FILENO);
  ::close(ends[1]);
  ::signal(SIGPIPE, SIG_IGN);
}

TEST(LogEnding, FatalPrintsItsLinesEndsTheWorkAndExitsOne) {
  const auto result = testing::runInChild([] {
    installNotingEndings("work ended");
    Fatal("given source does not exist", {"nope"});
  });
  EXPECT_EQ(result.out, "[fatal] > given source does not exist (nope)\n[fatal] > exiting...\n");
  EXPECT_EQ(result.err, "work ended");
  EXPECT_EQ(result.status, 1);
}

TEST(LogEnding, FatalExitingPrintsOnlyTheExitingLine) {
  const auto result = testing::runInChild([] {
    Error("encountered an error getting the stats for the source", {"Not a directory"});
    FatalExiting();
  });
  EXPECT_EQ(result.out,
            "[error] > encountered an error getting the stats for the source (Not a directory)\n"
            "[fatal] > exiting...\n");
  EXPECT_EQ(result.status, 1);
}

TEST(LogEnding, HolderWritesAloneAndOtherThreadsFatalLinesWait) {
  const auto result = testing::runInChild([] {
    installNotingEndings("work ended by a fatal");
    if (!claimEnding(7)) note("claim refused");
    std::atomic<bool> started{false};
    std::thread other([&] {
      started = true;
      Warning("a line after the claim");
      Fatal("a fatal line after the claim");
    });
    other.detach();
    while (!started) std::this_thread::yield();
    // Time for the other thread's lines to slip in, were they let through; none may.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Error("stopping");
    exitAfterOutput(7);
  });
  EXPECT_EQ(result.out, "[error] > stopping\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 7);
}

// Set by the fatal's ending once it holds the ending, so that the test can try to claim it in
// the middle of it.
std::atomic<int> gStage{0};

TEST(LogEnding, ClaimIsRefusedWhileAFatalLineEndsTheRun) {
  const auto result = testing::runInChild([] {
    installEndings({.fatal = [](std::string_view lines) {
      const int status = claimEndingFatally(lines);
      gStage = 1;
      while (gStage != 2) std::this_thread::yield();
      exitAfterOutput(status);
    }});
    std::thread fatal([] { Fatal("first"); });
    fatal.detach();
    while (gStage != 1) std::this_thread::yield();
    note(claimEnding(9) ? "held" : "refused");
    gStage = 2;
    while (true) ::pause();
  });
  EXPECT_EQ(result.out, "[fatal] > first\n[fatal] > exiting...\n");
  EXPECT_EQ(result.err, "refused");
  EXPECT_EQ(result.status, 1);
}

// Whether stdout's output may start its writer thread.
struct WriterCase {
  std::string title;
  bool writerThread;
};

void PrintTo(const WriterCase& c, std::ostream* out) { *out << c.title; }

class BrokenPipe : public ::testing::TestWithParam<WriterCase> {};

TEST_P(BrokenPipe, EndsTheWorkAndExits141) {
  const bool writerThread = GetParam().writerThread;
  const auto result = testing::runInChild([writerThread] {
    installNotingEndings("work ended");
    breakStdout();
    // Without a writer the line is written on this thread, once it holds no lock of the log:
    // the ending takes that lock.
    std::optional<NoNewThreads> noNewThreads;
    if (!writerThread) noNewThreads.emplace();
    Info("starting dravel...");
    // With a writer the line is only queued: the writer finds the reader gone and ends the run
    // from its own thread, while this one waits.
    while (true) ::pause();
  });
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.err, "work ended");
  EXPECT_EQ(result.status, kBrokenPipeStatus);
}

INSTANTIATE_TEST_SUITE_P(Writers, BrokenPipe,
                         ::testing::Values(WriterCase{"WriterThread", true},
                                           WriterCase{"NoThreadToStart", false}),
                         [](const auto& info) { return info.param.title; });

TEST(LogEnding, LinesOfManyThreadsArriveWholeWithoutAWriterThread) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  const auto result = testing::runInChild([] {
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&go, t] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < kLines; ++i) {
          Info("line", {std::to_string(t), std::to_string(i)});
        }
      });
    }
    const NoNewThreads noNewThreads;
    go = true;
    for (std::thread& thread : threads) thread.join();
  });
  EXPECT_EQ(result.status, 0);
  const std::vector<std::string> printed = testing::lines(result.out);
  ASSERT_EQ(printed.size(), size_t{kThreads} * kLines) << result.out;
  std::vector<int> next(kThreads, 0);
  const std::regex kLine(R"(\[info\] > line \(([0-9]+) \| ([0-9]+)\))");
  for (const std::string& line : printed) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, kLine)) << line;
    const int thread = std::stoi(match[1]);
    ASSERT_LT(thread, kThreads);
    EXPECT_EQ(std::stoi(match[2]), next[static_cast<size_t>(thread)]++) << line;
  }
}

// The finished run: once it has claimed the ending, a signal's claim is refused and prints
// nothing, and the finished run's status stands; when the signal came first, the finished
// run's claim is refused and its finish line never printed.
TEST(LogEnding, FinishedRunsClaimRefusesALaterSignal) {
  const auto result = testing::runInChild([] {
    if (!claimEndingToFinish(0)) note("finish refused");
    std::thread signal([] {
      if (claimEnding(143)) {
        Error("stopping on a signal");
        exitAfterOutput(143);
      }
      note("stop refused");
    });
    signal.join();
    Info("dravel finished - exiting...");
    flushStandardOutput();
    ::_exit(0);
  });
  EXPECT_EQ(result.out, "[info] > dravel finished - exiting...\n");
  EXPECT_EQ(result.err, "stop refused");
  EXPECT_EQ(result.status, 0);
}

TEST(LogEnding, SignalsClaimRefusesTheFinishedRunWhichPrintsNothingMore) {
  const auto result = testing::runInChild([] {
    std::atomic<bool> held{false};
    std::thread signal([&held] {
      if (!claimEnding(143)) note("stop refused");
      held = true;
      // The stop takes its time: the finished run must not slip its line in meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      Error("stopping on a signal");
      exitAfterOutput(143);
    });
    signal.detach();
    while (!held) std::this_thread::yield();
    if (!claimEndingToFinish(0)) {
      note("finish refused");
      waitForTheEnding();
    }
    Info("dravel finished - exiting...");
    flushStandardOutput();
    ::_exit(0);
  });
  EXPECT_EQ(result.out, "[error] > stopping on a signal\n");
  EXPECT_EQ(result.err, "finish refused");
  EXPECT_EQ(result.status, 143);
}

TEST(LogEnding, BrokenPipeStillEndsTheFinishedRunWith141) {
  const auto result = testing::runInChild([] {
    installNotingEndings("work ended");
    if (!claimEndingToFinish(0)) note("finish refused");
    breakStdout();
    Info("dravel finished - exiting...");
    // What a finished run does last: wait for its lines. The reader has gone: the run ends as
    // any run whose reader went, not as a success.
    flushStandardOutput();
    ::_exit(0);
  });
  EXPECT_EQ(result.err, "work ended");
  EXPECT_EQ(result.status, kBrokenPipeStatus);
}

TEST(LogEnding, BrokenPipeLeavesTheHoldersStatusAlone) {
  const auto result = testing::runInChild([] {
    installNotingEndings("work ended by the pipe");
    if (!claimEnding(130)) note("claim refused");
    breakStdout();
    Error("stopping on a signal");
    Info("transferred 0 files");
    exitAfterOutput(130);
  });
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 130);
}

TEST(LogEnding, HoldersOwnFatalLineEndsTheRunWithTheHoldersStatus) {
  const auto result = testing::runInChild([] {
    if (!claimEnding(143)) note("claim refused");
    Fatal("a fatal line of the holder");
  });
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.status, 143);
}

}  // namespace
}  // namespace dravel::log
