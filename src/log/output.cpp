#include "log/output.h"

#include <limits.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "log/log.h"

namespace dravel::log {
namespace {

// Bytes that may wait for the writer before a line has to wait for room: many lines and
// several frames of a large terminal, and still little memory.
constexpr uint64_t kBound = uint64_t{1} << 20;
// Bytes waiting that say the reader is behind: more than a frame of a large terminal, far less
// than a second of a slow link.
constexpr uint64_t kBehind = uint64_t{64} << 10;

}  // namespace

// Shared by the output and its writer thread, which holds it until its very end: the thread
// is detached, and a destroyed output only tells it to stop.
struct Output::State {
  State(int fd, FailureHandler handler) : fd(fd), onFailure(std::move(handler)) {}

  const int fd;
  const FailureHandler onFailure;
  mutable std::mutex mutex;
  std::condition_variable work;                // wakes the writer
  mutable std::condition_variable progressed;  // wakes the waits for room and for the end
  std::string queued;                          // guarded by mutex
  uint64_t queuedTotal = 0;                    // guarded by mutex: bytes ever queued
  uint64_t writtenTotal = 0;  // guarded by mutex: bytes ever taken by the writer and done with
  bool started = false;       // guarded by mutex: the writer thread runs
  bool writingHere = false;   // guarded by mutex: a caller writes in the writer's place
  bool closing = false;       // guarded by mutex: the output is gone; the writer ends when idle
  bool waitsOpen = false;     // guarded by mutex
  bool stopped = false;       // guarded by mutex
  int failure = 0;            // guarded by mutex

  uint64_t pending() const { return queuedTotal - writtenTotal; }
  // Bytes wait and nobody is there to write them: no writer thread, and no caller in its place.
  bool unattended() const { return !started && !writingHere && !stopped && !queued.empty(); }
};

namespace {

// Stops the output for good after a write failed with `error`, dropping what waits.
void stopOnFailure(Output::State& state, std::unique_lock<std::mutex>& lock, int error) {
  state.failure = error;
  // The handler runs before the output counts as stopped, so that a wait for the end (the
  // exit's) does not return before the failure has been said.
  lock.unlock();
  if (state.onFailure) state.onFailure(error);
  lock.lock();
  state.stopped = true;
  state.writtenTotal = state.queuedTotal;
  state.queued.clear();
  state.progressed.notify_all();
}

void runWriter(const std::shared_ptr<Output::State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    // A caller that wrote in the writer's place before the thread could start finishes first:
    // one write(2) at a time keeps the bytes in order.
    state->work.wait(
        lock, [&] { return !state->writingHere && (!state->queued.empty() || state->closing); });
    if (state->queued.empty()) return;
    const std::string bytes = std::move(state->queued);
    state->queued.clear();
    // With no lock held, as every write(2) of this output: it may block for as long as the
    // reader likes, and every caller goes on queueing meanwhile.
    lock.unlock();
    const int error = writeAll(state->fd, bytes) ? 0 : errno;
    lock.lock();
    if (error == 0) {
      state->writtenTotal += bytes.size();
      state->progressed.notify_all();
      continue;
    }
    stopOnFailure(*state, lock, error);
    return;
  }
}

// True once `fd` takes bytes, false when `deadline` came first.
bool writableBefore(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLOUT, 0};
    const int got = ::poll(&ready, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (got > 0) return true;
    if (got < 0 && errno != EINTR) return false;
  }
}

// While no writer thread runs (none could be started): the calling thread, which holds no
// lock but `lock`, writes what is queued, as the writer would, and returns with `lock` held.
// Nothing when another caller writes already: it writes these bytes too. With a `deadline`
// (an ending's bounded wait) only what the descriptor takes before it, a pipe's atomic share
// at a time, so that a stdout nobody reads does not hold the ending.
void writeHere(Output::State& state, std::unique_lock<std::mutex>& lock,
               std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (state.started || state.writingHere || state.stopped) return;
  state.writingHere = true;
  while (!state.queued.empty() && !state.started) {
    std::string bytes;
    if (deadline) {
      lock.unlock();
      const bool writable = writableBefore(state.fd, *deadline);
      lock.lock();
      if (!writable) break;
      bytes = state.queued.substr(0, PIPE_BUF);
      state.queued.erase(0, bytes.size());
    } else {
      bytes = std::move(state.queued);
      state.queued.clear();
    }
    lock.unlock();
    const int error = writeAll(state.fd, bytes) ? 0 : errno;
    lock.lock();
    if (error != 0) {
      // Still marked as writing while the handler runs: no other caller writes meanwhile, and
      // the handler is called once.
      stopOnFailure(state, lock, error);
      state.writingHere = false;
      return;
    }
    state.writtenTotal += bytes.size();
    state.progressed.notify_all();
  }
  state.writingHere = false;
  // A writer thread started meanwhile takes over from here; so does a caller that waits, when
  // a deadline left bytes behind.
  state.work.notify_one();
  state.progressed.notify_all();
}

}  // namespace

Output::Output(int fd, FailureHandler onFailure)
    : fd_(fd), onFailure_(std::move(onFailure)), state_(std::make_shared<State>(fd, onFailure_)) {}

Output::~Output() {
  drain(std::nullopt);
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  state_->work.notify_one();
}

void Output::write(std::string_view bytes) {
  if (bytes.empty()) return;
  std::unique_lock lock(state_->mutex);
  if (state_->stopped) return;
  state_->queued.append(bytes);
  state_->queuedTotal += bytes.size();
  if (!state_->started) {
    try {
      std::thread([state = state_] { runWriter(state); }).detach();
      state_->started = true;
    } catch (const std::system_error&) {
      // No thread to write with: the bytes wait for writeQueuedHere, drain or a wait for room,
      // which write them on a caller that holds no lock. Never here: the caller may hold the
      // log's lock, which a failed write's handler takes to end the run. The next write tries
      // again to start a thread.
      return;
    }
  }
  state_->work.notify_one();
}

void Output::writeQueuedHere() {
  std::unique_lock lock(state_->mutex);
  writeHere(*state_, lock, std::nullopt);
}

bool Output::hasRoom() const {
  std::lock_guard lock(state_->mutex);
  return state_->pending() < kBound;
}

bool Output::isBehind() const {
  std::lock_guard lock(state_->mutex);
  return state_->pending() >= kBehind;
}

void Output::waitForRoom() const {
  std::unique_lock lock(state_->mutex);
  const auto room = [&] {
    return state_->pending() < kBound || state_->stopped || state_->waitsOpen;
  };
  for (;;) {
    if (room()) return;
    writeHere(*state_, lock, std::nullopt);
    state_->progressed.wait(lock, [&] { return room() || state_->unattended(); });
  }
}

void Output::openWaits() {
  {
    std::lock_guard lock(state_->mutex);
    state_->waitsOpen = true;
  }
  state_->progressed.notify_all();
}

bool Output::drain(std::optional<std::chrono::steady_clock::time_point> deadline) const {
  std::unique_lock lock(state_->mutex);
  const uint64_t target = state_->queuedTotal;
  const auto done = [&] { return state_->writtenTotal >= target || state_->stopped; };
  const auto woken = [&] { return done() || state_->unattended(); };
  for (;;) {
    // Without a writer thread the bytes are written here: a drain holds no lock.
    writeHere(*state_, lock, deadline);
    if (done()) return true;
    if (!deadline) {
      state_->progressed.wait(lock, woken);
    } else if (std::chrono::steady_clock::now() >= *deadline ||
               !state_->progressed.wait_until(lock, *deadline, woken)) {
      return done();
    }
  }
}

int Output::failure() const {
  std::lock_guard lock(state_->mutex);
  return state_->failure;
}

bool Output::stopped() const {
  std::lock_guard lock(state_->mutex);
  return state_->stopped;
}

void Output::forgetAfterFork() {
  // The old state stays with whatever the parent's thread left in it: its lock may be held.
  state_ = std::make_shared<State>(fd_, onFailure_);
}

}  // namespace dravel::log
