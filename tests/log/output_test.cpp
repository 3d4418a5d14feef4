// The output that writes from a thread of its own: bytes arrive whole and in order, a reader
// that does not read holds up no caller, and a failed write stops the writing once. Without a
// thread to start, the same holds, and a caller writes only where it says it holds no lock.

#include "log/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/no_new_threads.h"

namespace dravel::log {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// A pipe whose ends close with the test.
struct Pipe {
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    readEnd = ends[0];
    writeEnd = ends[1];
  }
  ~Pipe() {
    ::close(readEnd);
    ::close(writeEnd);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Reads until `size` bytes came or the writer closed.
  std::string read(size_t size) const {
    std::string got;
    char buffer[65536];
    while (got.size() < size) {
      const ssize_t n = ::read(readEnd, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }

  int readEnd = -1;
  int writeEnd = -1;
};

// Whether the output may start its writer thread; without one, the callers write in its place.
struct WriterCase {
  std::string title;
  bool writerThread;
};

void PrintTo(const WriterCase& c, std::ostream* out) { *out << c.title; }

class OutputWriter : public ::testing::TestWithParam<WriterCase> {
 protected:
  // From here on the output can start no thread, in the cases without a writer thread.
  void refuseThreads() {
    if (!GetParam().writerThread) noNewThreads_.emplace();
  }

 private:
  std::optional<NoNewThreads> noNewThreads_;
};

TEST_P(OutputWriter, PiecesFromManyThreadsArriveWholeAndInOrder) {
  Pipe pipe;
  constexpr int kThreads = 8;
  constexpr int kPieces = 500;
  std::string read;
  std::atomic<bool> go{false};
  // Every thread of the test is started before threads are refused.
  std::thread reader([&] { read = pipe.read(size_t{kThreads} * kPieces * 8); });
  {
    Output output(pipe.writeEnd);
    std::vector<std::thread> writers;
    writers.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&output, &go, t] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < kPieces; ++i) {
          // As the log does with a line: room first, then queue it, then, with no lock held,
          // write it in the writer's place when there is no writer.
          output.waitForRoom();
          // Eight bytes: thread, piece number in six digits, line feed.
          const std::string number = std::to_string(i);
          output.write(std::to_string(t) + std::string(6 - number.size(), '0') + number + "\n");
          output.writeQueuedHere();
        }
      });
    }
    refuseThreads();
    go = true;
    for (std::thread& writer : writers) writer.join();
    EXPECT_TRUE(output.drain(std::nullopt));
    EXPECT_EQ(output.failure(), 0);
  }
  reader.join();
  ASSERT_EQ(read.size(), size_t{kThreads} * kPieces * 8);
  std::vector<int> next(kThreads, 0);
  for (size_t at = 0; at < read.size(); at += 8) {
    ASSERT_EQ(read[at + 7], '\n') << at;
    const int thread = read[at] - '0';
    ASSERT_GE(thread, 0);
    ASSERT_LT(thread, kThreads);
    EXPECT_EQ(std::stoi(read.substr(at + 1, 6)), next[static_cast<size_t>(thread)]++);
  }
}

TEST_P(OutputWriter, FailedWriteStopsTheWritingAndIsReportedOnce) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  std::atomic<int> reports{0};
  std::atomic<int> reported{0};
  refuseThreads();
  {
    Output output(full, [&](int error) {
      reports.fetch_add(1);
      reported = error;
    });
    EXPECT_FALSE(output.stopped());
    output.write("[info] > starting dravel...\n");
    EXPECT_TRUE(output.drain(steady_clock::now() + seconds(30)));
    EXPECT_TRUE(output.stopped());
    EXPECT_EQ(output.failure(), ENOSPC);
    // Later bytes are dropped, and waits return at once.
    output.write("[info] > dravel finished - exiting...\n");
    output.writeQueuedHere();
    output.waitForRoom();
    EXPECT_TRUE(output.drain(steady_clock::now() + seconds(30)));
  }
  EXPECT_EQ(reports.load(), 1);
  EXPECT_EQ(reported.load(), ENOSPC);
  ::close(full);
}

INSTANTIATE_TEST_SUITE_P(Writers, OutputWriter,
                         ::testing::Values(WriterCase{"WriterThread", true},
                                           WriterCase{"NoThreadToStart", false}),
                         [](const auto& info) { return info.param.title; });

TEST(OutputWithoutWriterThread, WriteOnlyQueuesAndTheCallerWritesOnceItHoldsNoLock) {
  Pipe pipe;
  const NoNewThreads noNewThreads;
  Output output(pipe.writeEnd);
  const std::string line = "[info] > starting dravel...\n";
  output.write(line);
  // Nothing written yet: a caller of write may hold a lock that a failed write's handler takes.
  int waiting = -1;
  ASSERT_EQ(::ioctl(pipe.readEnd, FIONREAD, &waiting), 0);
  EXPECT_EQ(waiting, 0);
  output.writeQueuedHere();
  EXPECT_EQ(pipe.read(line.size()), line);
  EXPECT_TRUE(output.drain(steady_clock::now()));
}

TEST(OutputWithoutWriterThread, EndingsDrainKeepsItsDeadlineBehindAReaderThatDoesNotRead) {
  Pipe pipe;
  ASSERT_GE(::fcntl(pipe.writeEnd, F_SETPIPE_SZ, 4096), 0);
  std::string read;
  std::atomic<bool> reading{false};
  std::thread reader([&] {
    while (!reading) std::this_thread::yield();
    read = pipe.read(size_t{64} * 1024);
  });
  const NoNewThreads noNewThreads;
  Output output(pipe.writeEnd);
  std::string bytes;
  for (int i = 0; i < 64 * 1024; ++i) bytes += static_cast<char>('a' + i % 26);
  output.write(bytes);
  // The pipe takes one page and nobody reads: the ending's wait gives up at its deadline.
  EXPECT_FALSE(output.drain(steady_clock::now() + milliseconds(200)));
  reading = true;
  EXPECT_TRUE(output.drain(std::nullopt));
  reader.join();
  EXPECT_EQ(read, bytes);
  EXPECT_EQ(output.failure(), 0);
}

TEST(Output, ReaderThatDoesNotReadHoldsUpNoCaller) {
  Pipe pipe;
  ASSERT_GE(::fcntl(pipe.writeEnd, F_SETPIPE_SZ, 4096), 0);
  Output output(pipe.writeEnd);
  const std::string kilobyte(1024, 'x');
  // Far more than the pipe holds, and past the bound on what may wait.
  const auto start = steady_clock::now();
  for (int i = 0; i < 1100; ++i) output.write(kilobyte);
  EXPECT_LT(steady_clock::now() - start, seconds(30)) << "a write waited for the reader";
  EXPECT_FALSE(output.hasRoom());
  EXPECT_TRUE(output.isBehind());
  EXPECT_FALSE(output.drain(steady_clock::now() + milliseconds(100)));

  // A wait for room holds until the waits are opened.
  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    output.waitForRoom();
    waited = true;
  });
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(waited);
  output.openWaits();
  waiter.join();
  EXPECT_TRUE(waited);

  // Once the reader reads, everything arrives.
  const std::string got = pipe.read(1100 * kilobyte.size());
  EXPECT_EQ(got.size(), 1100 * kilobyte.size());
  EXPECT_TRUE(output.drain(steady_clock::now() + seconds(30)));
  EXPECT_TRUE(output.hasRoom());
  EXPECT_FALSE(output.isBehind());
}

TEST(Output, DescriptorMadeNonBlockingElsewhereIsWaitedForNotFailed) {
  Pipe pipe;
  ASSERT_GE(::fcntl(pipe.writeEnd, F_SETPIPE_SZ, 4096), 0);
  // Another program sharing the file description may have done this: writes then fail with
  // EAGAIN whenever the reader is behind.
  ASSERT_EQ(::fcntl(pipe.writeEnd, F_SETFL, O_NONBLOCK), 0);
  const std::string kilobyte(1024, 'y');
  Output output(pipe.writeEnd);
  for (int i = 0; i < 100; ++i) output.write(kilobyte);
  std::this_thread::sleep_for(milliseconds(100));
  const std::string got = pipe.read(100 * kilobyte.size());
  EXPECT_EQ(got, std::string(100 * kilobyte.size(), 'y'));
  EXPECT_TRUE(output.drain(steady_clock::now() + seconds(30)));
  EXPECT_EQ(output.failure(), 0);
}

}  // namespace
}  // namespace dravel::log
