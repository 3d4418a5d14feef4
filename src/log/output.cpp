#include "log/output.h"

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
  bool closing = false;       // guarded by mutex: the output is gone; the writer ends when idle
  bool waitsOpen = false;     // guarded by mutex
  bool stopped = false;       // guarded by mutex
  int failure = 0;            // guarded by mutex

  uint64_t pending() const { return queuedTotal - writtenTotal; }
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
    state->work.wait(lock, [&] { return !state->queued.empty() || state->closing; });
    if (state->queued.empty()) return;
    const std::string bytes = std::move(state->queued);
    state->queued.clear();
    // The only write(2) of this output, with no lock held: it may block for as long as the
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
      // No thread to write with: these bytes are written here, as they come, and the next
      // write tries again to start one.
      std::string bytesHere = std::move(state_->queued);
      state_->queued.clear();
      lock.unlock();
      const int error = writeAll(fd_, bytesHere) ? 0 : errno;
      lock.lock();
      if (error != 0) {
        stopOnFailure(*state_, lock, error);
        return;
      }
      state_->writtenTotal += bytesHere.size();
      state_->progressed.notify_all();
      return;
    }
  }
  state_->work.notify_one();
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
  state_->progressed.wait(
      lock, [&] { return state_->pending() < kBound || state_->stopped || state_->waitsOpen; });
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
  if (!deadline) {
    state_->progressed.wait(lock, done);
    return true;
  }
  return state_->progressed.wait_until(lock, *deadline, done);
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
