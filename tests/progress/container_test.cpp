// The container's life on a pseudo-terminal and off one: frames and the cursor sequences
// between them, release and the immediate redraws, the final frame, log lines above the bars,
// a failing terminal, and updates from many threads.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "platform/error.h"
#include "platform/signals.h"
#include "progress/progress.h"
#include "support/command.h"
#include "support/sample_bars.h"
#include "support/scrollback_terminal.h"

namespace dravel::progress {
namespace {

using namespace std::chrono_literals;

// A pseudo-terminal of 80 columns (24 rows unless given) in raw mode, with everything written
// to it collected.
class Terminal {
 public:
  explicit Terminal(int rows = 24) {
    winsize size{};
    size.ws_col = 80;
    size.ws_row = static_cast<unsigned short>(rows);
    if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) ADD_FAILURE() << "openpty";
    termios mode{};
    ::tcgetattr(slave_, &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(slave_, TCSANOW, &mode);
    ::ioctl(slave_, TIOCSWINSZ, &size);
    reader_ = std::thread([this] { read(); });
  }
  ~Terminal() {
    closeMaster();
    if (reader_.joinable()) reader_.join();
    ::close(slave_);
  }

  int fd() const { return slave_; }

  // Everything read so far. Bytes written to the terminal reach the reader a little later.
  std::string output() {
    std::lock_guard lock(mutex_);
    return output_;
  }

  // The output once `done` holds for it (or after a generous wait).
  std::string outputWhen(const std::function<bool(const std::string&)>& done) {
    EXPECT_TRUE(waitFor(done));
    return output();
  }

  // Waits (generously) until `ready` holds for the output; false when it never does.
  bool waitFor(const std::function<bool(const std::string&)>& ready) {
    std::unique_lock lock(mutex_);
    return grown_.wait_for(lock, 60s, [&] { return ready(output_); });
  }

  // While paused, nothing is read, as on a terminal stopped with Ctrl-S: once its buffer is
  // full, a write to it waits.
  void pause(bool paused) {
    std::lock_guard lock(mutex_);
    paused_ = paused;
  }

  // Closes the terminal's far side: writes to it fail from now on.
  void closeMaster() {
    std::unique_lock lock(mutex_);
    closing_ = true;
    grown_.wait(lock, [&] { return master_ < 0; });
  }

 private:
  // Polls, so that the reader itself closes the master when asked (never under a read).
  void read() {
    char buffer[4096];
    for (;;) {
      pollfd ready{master_, POLLIN, 0};
      const int polled = ::poll(&ready, 1, 20);
      std::unique_lock lock(mutex_);
      if (paused_ && !closing_) {
        lock.unlock();
        std::this_thread::sleep_for(5ms);
        continue;
      }
      ssize_t got = 0;
      if (polled > 0 && !closing_) got = ::read(master_, buffer, sizeof buffer);
      if (closing_ || got < 0 || (polled > 0 && got == 0)) {
        ::close(master_);
        master_ = -1;
        grown_.notify_all();
        return;
      }
      output_.append(buffer, static_cast<size_t>(got));
      grown_.notify_all();
    }
  }

  int master_ = -1;
  int slave_ = -1;
  std::mutex mutex_;
  std::condition_variable grown_;
  std::string output_;
  bool closing_ = false;
  bool paused_ = false;
  std::thread reader_;
};

size_t count(const std::string& text, const std::string& piece) {
  size_t found = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++found;
  }
  return found;
}

// What a re-flowing terminal of 80 x 24 holds after `bytes`: its scrollback, then its screen
// down to the last row with text.
std::vector<std::string> screen(const std::string& bytes) {
  testing::ScrollbackTerminal terminal(80, 24);
  terminal.write(bytes);
  return terminal.everything();
}

// The bottom row of the screen after `bytes`; empty for an empty screen.
std::string lastRow(const std::string& bytes) {
  const std::vector<std::string> rows = screen(bytes);
  return rows.empty() ? "" : rows.back();
}

ContainerOptions on(const Terminal& terminal, std::chrono::milliseconds period) {
  ContainerOptions options;
  options.fd = terminal.fd();
  options.colour = false;
  options.period = period;
  return options;
}

const std::string kEraseOne = "\r\x1b[1A\x1b[K\x1b[B\x1b[J\x1b[A";
const std::string kEraseTwo = "\r\x1b[2A\x1b[K\x1b[B\x1b[J\x1b[A";

TEST(Container, LastCompletionRedrawsAtOnceReleasesAndKeepsTheFinalFrame) {
  Terminal terminal;
  std::latch filesLeft(0);
  // A period far beyond the test: every frame seen here is an immediate one or the final one.
  auto container = newProgressContainer(filesLeft, on(terminal, 24h));
  Bar& total = testing::addSampleBar(*container, "Total", 1, 2, true);
  incrementBar(total);

  ASSERT_TRUE(terminal.waitFor([](const std::string& out) { return count(out, "\n") >= 2; }));
  // Two redraws have released the bar, so this update is discarded.
  setBarValue(total, 0);
  waitProgressContainer(*container);

  const std::string out =
      terminal.outputWhen([](const std::string& out) { return count(out, "\n") >= 3; });
  const std::string frame = out.substr(0, out.find('\n') + 1);
  EXPECT_NE(frame.find("1 / 1"), std::string::npos) << frame;
  EXPECT_NE(frame.find("\uF00C"), std::string::npos) << frame;
  EXPECT_EQ(out, frame + kEraseOne + frame + kEraseOne + frame);

  // Nothing is written after the wait, and the log no longer goes through the display.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(terminal.output(), out);
}

TEST(Container, FramesMoveUpOverThePreviousFrame) {
  Terminal terminal;
  std::latch filesLeft(1);
  auto container = newProgressContainer(filesLeft, on(terminal, 5ms));
  Bar& total = testing::addSampleBar(*container, "Total", 1, 2, true);
  Bar& file = testing::addSampleBar(*container, "a.txt", 100, 0, false);
  setBarValue(file, 40);
  ASSERT_TRUE(terminal.waitFor([](const std::string& out) { return count(out, kEraseTwo) >= 3; }));

  setBarValue(file, 100);
  incrementBar(total);
  filesLeft.count_down();
  waitProgressContainer(*container);

  // The first frame starts at once; every later one first moves up over its two lines.
  const std::string out = terminal.outputWhen(
      [](const std::string& out) { return lastRow(out).find("1 / 1") != std::string::npos; });
  EXPECT_EQ(out.find_first_of("\r\x1b"), out.find(kEraseTwo));
  size_t frames = 0;
  for (size_t begin = 0; begin < out.size();) {
    size_t end = out.find(kEraseTwo, begin);
    if (end == std::string::npos) end = out.size();
    const std::string frame = out.substr(begin, end - begin);
    EXPECT_EQ(count(frame, "\n"), 2u) << frame;
    EXPECT_EQ(frame.find('\x1b'), std::string::npos) << frame;
    ++frames;
    begin = end + kEraseTwo.size();
  }
  EXPECT_GE(frames, 4u);
  const std::vector<std::string> shown = screen(out);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].find("[info] > a.txt  "), 0u) << shown[0];
  EXPECT_NE(shown[0].find("\uF00C"), std::string::npos) << shown[0];
  EXPECT_NE(shown[1].find("1 / 1"), std::string::npos) << shown[1];
}

TEST(Container, LogLineStaysAboveTheBars) {
  Terminal terminal;
  std::latch filesLeft(0);
  auto container = newProgressContainer(filesLeft, on(terminal, 5ms));
  Bar& total = testing::addSampleBar(*container, "Total", 2, 3, true);
  ASSERT_TRUE(terminal.waitFor([](const std::string& out) { return count(out, "\n") >= 2; }));

  log::Info("copied one thing");
  const std::string line = "[info] > copied one thing\n";
  ASSERT_TRUE(terminal.waitFor([&](const std::string& out) {
    const size_t at = out.find(line);
    return at != std::string::npos && out.find('\n', at + line.size()) != std::string::npos;
  }));
  incrementBar(total);
  incrementBar(total);
  waitProgressContainer(*container);

  const std::string out = terminal.outputWhen(
      [](const std::string& out) { return lastRow(out).find("2 / 2") != std::string::npos; });
  // The line erased the frame above it in the same write, and the next frame starts below it.
  const size_t at = out.find(line);
  EXPECT_EQ(out.substr(at - kEraseOne.size(), kEraseOne.size()), kEraseOne);
  EXPECT_NE(out.substr(at + line.size(), 1), "\x1b");
  const std::vector<std::string> shown = screen(out);
  ASSERT_EQ(shown.size(), 2u) << out;
  EXPECT_EQ(shown[0], "[info] > copied one thing");
  EXPECT_EQ(shown[1].find("[info] > Total 2 / 2"), 0u) << shown[1];
}

// Ctrl-Z: the frame on the terminal stays whole, nothing is drawn until the job goes on, and
// then the frames start below what the shell wrote meanwhile, erasing none of it.
TEST(Container, StopOfTheJobKeepsTheFrameAndTheNextStartsBelowTheShell) {
  Terminal terminal;
  std::latch filesLeft(0);
  auto container = newProgressContainer(filesLeft, on(terminal, 5ms));
  Bar& total = testing::addSampleBar(*container, "Total", 2, 3, true);
  ASSERT_TRUE(terminal.waitFor([](const std::string& out) { return count(out, "\n") >= 2; }));

  platform::announceJobStop();
  // Many periods: a frame queued meanwhile would show.
  std::this_thread::sleep_for(100ms);
  const std::string held = terminal.output();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(terminal.output(), held);
  const std::string shell = "^Z\r\n[1]+  Stopped   dravel\r\n$ fg\r\ndravel\r\n";
  ASSERT_EQ(::write(terminal.fd(), shell.data(), shell.size()), static_cast<ssize_t>(shell.size()));
  platform::announceJobContinued();
  incrementBar(total);
  incrementBar(total);
  waitProgressContainer(*container);

  const std::string out = terminal.outputWhen(
      [](const std::string& out) { return lastRow(out).find("2 / 2") != std::string::npos; });
  const std::vector<std::string> shown = screen(out);
  ASSERT_EQ(shown.size(), 6u) << out;
  EXPECT_EQ(shown[0].find("[info] > Total 0 / 2"), 0u) << out;
  EXPECT_EQ(shown[1], "^Z");
  EXPECT_EQ(shown[2], "[1]+  Stopped   dravel");
  EXPECT_EQ(shown[3], "$ fg");
  EXPECT_EQ(shown[4], "dravel");
  EXPECT_EQ(shown[5].find("[info] > Total 2 / 2"), 0u) << out;
}

TEST(Container, AbortedBarKeepsItsRunningFormAndDoesNotHoldUpTheWait) {
  Terminal terminal;
  std::latch filesLeft(0);
  auto container = newProgressContainer(filesLeft, on(terminal, 24h));
  Bar& total = testing::addSampleBar(*container, "Total", 1, 2, true);
  Bar& file = testing::addSampleBar(*container, "a.txt", 100, 0, false);
  setBarValue(file, 30);
  abortBar(file);
  setBarValue(file, 100);  // taken no more
  incrementBar(total);
  waitProgressContainer(*container);

  const std::vector<std::string> shown = screen(terminal.outputWhen(
      [](const std::string& out) { return lastRow(out).find("1 / 1") != std::string::npos; }));
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_NE(shown[0].find(" | 30 %"), std::string::npos) << shown[0];
  EXPECT_NE(shown[0].find("\uEB6F"), std::string::npos) << shown[0];
  EXPECT_NE(shown[1].find("1 / 1"), std::string::npos) << shown[1];
}

TEST(Container, FailedWriteStopsTheDisplayAndReleasesEveryBar) {
  Terminal terminal;
  std::latch filesLeft(0);
  auto container = newProgressContainer(filesLeft, on(terminal, 5ms));
  testing::addSampleBar(*container, "Total", 3, 4, true);
  ASSERT_TRUE(terminal.waitFor([](const std::string& out) { return !out.empty(); }));
  terminal.closeMaster();
  // The bar never completes; the wait returns once a frame could not be written.
  waitProgressContainer(*container);
}

TEST(Container, FailedWriteToAStdoutTerminalIsSaidOnceAndFailsTheRun) {
  const testing::CommandResult result = testing::runInChild([] {
    Terminal terminal;
    ::dup2(terminal.fd(), STDOUT_FILENO);
    std::latch filesLeft(0);
    ContainerOptions options = on(terminal, 5ms);
    options.fd = STDOUT_FILENO;
    auto container = newProgressContainer(filesLeft, options);
    Bar& total = testing::addSampleBar(*container, "Total", 1, 2, true);
    if (!terminal.waitFor([](const std::string& out) { return !out.empty(); })) return;
    terminal.closeMaster();
    log::Info("a line for a terminal that went away");
    log::Info("and another one");
    incrementBar(total);
    waitProgressContainer(*container);
    const std::string flushed = log::flushStandardOutput() ? "flushed\n" : "not flushed\n";
    (void)!::write(STDERR_FILENO, flushed.data(), flushed.size());
  });
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "dravel: cannot write to standard output: " + platform::errorText(EIO) +
                            "\nnot flushed\n");
}

TEST(Container, TerminalThatTakesNothingHoldsUpNeitherTheLinesNorTheWait) {
  Terminal terminal;
  terminal.pause(true);
  std::latch filesLeft(0);
  auto container = newProgressContainer(filesLeft, on(terminal, 1ms));
  constexpr int kLines = 200;
  Bar& total = testing::addSampleBar(*container, "Total", kLines, kLines + 1, true);
  // Far more than the terminal holds: lines of 1 kB, and a new frame for every step.
  const std::string padding(1000, 'x');
  for (int i = 0; i < kLines; ++i) {
    log::Info("copied", {std::to_string(i), padding});
    incrementBar(total);
    std::this_thread::sleep_for(1ms);
  }
  std::promise<void> waited;
  std::thread waiter([&] {
    waitProgressContainer(*container);
    waited.set_value();
  });
  const bool inTime = waited.get_future().wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(inTime) << "the wait waited for the terminal";
  terminal.pause(false);
  waiter.join();

  // Once it reads again, every line arrives, in order, and the final frame comes last.
  const std::string out = terminal.outputWhen(
      [](const std::string& out) { return lastRow(out).find("200 / 200") != std::string::npos; });
  size_t at = 0;
  for (int i = 0; i < kLines; ++i) {
    at = out.find("[info] > copied (" + std::to_string(i) + " | " + padding + ")\n", at);
    ASSERT_NE(at, std::string::npos) << "line " << i;
  }
}

TEST(Container, NothingIsWrittenWhenNotATerminal) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK), 0);
  {
    std::latch filesLeft(2);
    ContainerOptions options;
    options.fd = pipeEnds[1];
    options.colour = true;
    options.period = 1ms;
    auto container = newProgressContainer(filesLeft, options);
    Bar& total = testing::addSampleBar(*container, "Total", 2, 3, true);
    Bar& first = testing::addSampleBar(*container, "a", 100, 0, false);
    Bar& second = testing::addSampleBar(*container, "b", 100, 1, false);
    setBarValue(first, 100);
    setBarValue(first, 50);  // released at once on completion: discarded
    abortBar(second);
    incrementBar(total);
    incrementBar(total);
    filesLeft.count_down(2);
    std::this_thread::sleep_for(20ms);
    waitProgressContainer(*container);
  }
  char byte;
  EXPECT_EQ(::read(pipeEnds[0], &byte, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
}

TEST(Container, EmptyRunDoesNotWaitForATotalOfZero) {
  Terminal terminal;
  std::latch filesLeft(0);
  auto container = newProgressContainer(filesLeft, on(terminal, 24h));
  testing::addSampleBar(*container, "Total", 0, 1, true);
  waitProgressContainer(*container);
  const std::vector<std::string> shown =
      screen(terminal.outputWhen([](const std::string& out) { return count(out, "\n") >= 1; }));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].find("[info] > Total 0 / 0 \uEB6F "), 0u) << shown[0];
  EXPECT_NE(shown[0].find(" | 0 %"), std::string::npos) << shown[0];
}

TEST(Container, DestroyedWithoutWaitStopsDrawing) {
  Terminal terminal;
  std::latch filesLeft(1);
  {
    auto container = newProgressContainer(filesLeft, on(terminal, 1ms));
    testing::addSampleBar(*container, "Total", 5, 6, true);
    ASSERT_TRUE(terminal.waitFor([](const std::string& out) { return !out.empty(); }));
  }
  // The log no longer writes through the display once it is gone.
  log::Info("after the display");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(terminal.output().find("after the display"), std::string::npos);
}

TEST(Container, UpdatesFromManyThreadsWhileDrawing) {
  Terminal terminal;
  constexpr int kWorkers = 8;
  std::latch filesLeft(kWorkers);
  auto container = newProgressContainer(filesLeft, on(terminal, 1ms));
  Bar& total = testing::addSampleBar(*container, "Total", kWorkers, kWorkers + 1, true);
  std::vector<std::thread> workers;
  for (int index = 0; index < kWorkers; ++index) {
    workers.emplace_back([&, index] {
      Bar& bar =
          testing::addSampleBar(*container, "file-" + std::to_string(index), 100, index, false);
      for (int round = 0; round < 3; ++round) {
        for (int value = 0; value < 100; ++value) setBarValue(bar, value);
        if (index == 0) log::Info("round done", {std::to_string(round)});
      }
      setBarValue(bar, 100);
      setBarValue(bar, 100);
      incrementBar(total);
      filesLeft.count_down();
    });
  }
  waitProgressContainer(*container);
  for (std::thread& worker : workers) worker.join();

  const std::vector<std::string> shown = screen(terminal.outputWhen(
      [](const std::string& out) { return lastRow(out).find("8 / 8") != std::string::npos; }));
  ASSERT_EQ(shown.size(), static_cast<size_t>(3 + kWorkers + 1));
  for (int row = 0; row < 3; ++row) {
    EXPECT_EQ(shown[static_cast<size_t>(row)].find("[info] > round done"), 0u);
  }
  for (int index = 0; index < kWorkers; ++index) {
    EXPECT_NE(shown[static_cast<size_t>(3 + index)].find("\uF00C"), std::string::npos);
  }
  EXPECT_NE(shown.back().find("8 / 8"), std::string::npos) << shown.back();
}

// A run of 8 files in a terminal with fewer rows than bars, with as many rows as bars (the 8
// file bars and Total) and with one row to spare: in a terminal that keeps a scrollback, every
// line of the last frame stands once in the scrollback and the screen together, however often
// the frames were redrawn.
class FrameInATerminalOf : public ::testing::TestWithParam<int> {};

TEST_P(FrameInATerminalOf, LeavesNoCopyInTheScrollback) {
  const int rows = GetParam();
  Terminal terminal(rows);
  constexpr int kFiles = 8;
  std::latch filesLeft(1);
  auto container = newProgressContainer(filesLeft, on(terminal, 2ms));
  Bar& total = testing::addSampleBar(*container, "Total", kFiles, kFiles + 1, true);
  std::vector<Bar*> files;
  for (int index = 0; index < kFiles; ++index) {
    files.push_back(
        &testing::addSampleBar(*container, "file-" + std::to_string(index), 100, index, false));
  }
  for (int value = 1; value <= 100; ++value) {
    for (Bar* file : files) setBarValue(*file, value);
    if (value % 10 == 0) {
      // Let a frame or two of each step be drawn.
      const size_t seen = terminal.output().size();
      ASSERT_TRUE(terminal.waitFor([&](const std::string& out) { return out.size() > seen; }));
    }
  }
  for (int index = 0; index < kFiles; ++index) incrementBar(total);
  filesLeft.count_down();
  waitProgressContainer(*container);

  const std::string out = terminal.outputWhen(
      [](const std::string& out) { return lastRow(out).find("8 / 8") != std::string::npos; });
  testing::ScrollbackTerminal replayed(80, rows);
  replayed.write(out);
  const std::vector<std::string> everything = replayed.everything();
  const auto copies = [&](const std::string& name) {
    size_t found = 0;
    for (const std::string& row : everything) {
      if (row.find("[info] > " + name + " ") == 0) ++found;
    }
    return found;
  };
  EXPECT_EQ(copies("Total"), 1U);
  // A frame holds at most rows - 1 lines: the first file bars are left out.
  const int shownFiles = std::min(kFiles, rows - 2);
  for (int index = 0; index < kFiles; ++index) {
    EXPECT_EQ(copies("file-" + std::to_string(index)), index >= kFiles - shownFiles ? 1U : 0U)
        << "file-" << index << " in " << rows << " rows";
  }
  EXPECT_EQ(everything.size(), static_cast<size_t>(shownFiles + 1));
}

INSTANTIATE_TEST_SUITE_P(Rows, FrameInATerminalOf, ::testing::Values(6, 9, 10, 11));

}  // namespace
}  // namespace dravel::progress
