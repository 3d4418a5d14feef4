#pragma once

// The way bytes reach a file descriptor that may stall: callers queue them under a short lock
// and one writer thread of the output's own calls write(2). A stdout that nobody reads (a
// pager left unscrolled, a terminal paused with Ctrl-S) then holds up that thread alone, and
// no caller ever holds a lock across a write. The descriptor stays as it is (blocking): its
// file description is shared with the shell. When no thread can be started for it, the bytes
// wait in the queue all the same and a caller that holds no lock writes them in its place
// (writeQueuedHere, drain, waitForRoom): a write(2) still never happens under a caller's lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace dravel::log {

class Output {
 public:
  // Called once on the writer thread with the error number of the first failed write, with no
  // lock held, before the output stops; it may end the process.
  using FailureHandler = std::function<void(int error)>;

  // An output for `fd`, whose writer thread starts with the first bytes queued.
  explicit Output(int fd, FailureHandler onFailure = {});
  // Waits until everything queued has been written (or the output has stopped), then lets
  // the writer thread end.
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Queues `bytes` behind everything queued before; never waits for the descriptor and never
  // writes, so it may be called under any lock. Starts the writer thread when none runs yet.
  // Dropped once the output has stopped.
  void write(std::string_view bytes);
  // When the writer thread could not be started: writes what is queued on the calling thread,
  // which must hold no lock that the failure handler takes (a broken pipe ends the run from
  // here). Nothing while the writer thread runs, or while another caller writes in its place
  // (it writes these bytes too).
  void writeQueuedHere();
  // True while fewer bytes than the bound wait to be written.
  bool hasRoom() const;
  // True while more than a few frames' worth waits to be written: the reader is behind, and
  // what may be left out (a frame the next one replaces) is better left out, so that a reader
  // that was paused catches up at once instead of being shown every frame it missed.
  bool isBehind() const;
  // Waits while the bound is reached, unless the output has stopped or openWaits was called;
  // without a writer thread, writes in its place meanwhile (so: no lock held).
  void waitForRoom() const;
  // From now on waitForRoom returns at once: the run is ending, and the thread that ends it
  // must not wait behind a reader that does not read.
  void openWaits();
  // Waits until every byte queued before the call has been written or the output has
  // stopped; at most until `deadline` when one is given. False when bytes were still waiting.
  // Without a writer thread it writes them itself, before `deadline` what the descriptor takes
  // without waiting: call it with no lock held.
  bool drain(std::optional<std::chrono::steady_clock::time_point> deadline) const;
  // The error number of the first failed write; 0 while every write succeeded.
  int failure() const;
  // True once a write has failed: nothing more is written.
  bool stopped() const;

  // Forgets the queue and the writer thread, for a child just forked from a process that
  // wrote here: the thread did not come along, and what it had not written is the parent's.
  void forgetAfterFork();

  struct State;

 private:
  int fd_;
  FailureHandler onFailure_;
  std::shared_ptr<State> state_;
};

}  // namespace dravel::log
