#pragma once

// An interactive bash on a pseudo-terminal of its own, as a user at a terminal has it: the
// terminal is the shell's controlling terminal, with its own Ctrl-C and Ctrl-Z, and the shell
// runs each command as a job, in the foreground or the background.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dravel::testing {

// Waits up to `timeout` for `holds`, looking every 20 ms; true when it came.
bool waitFor(const std::function<bool()>& holds, std::chrono::steady_clock::duration timeout);

class InteractiveShell {
 public:
  // Starts `bash --norc --noprofile -i` on a fresh terminal of `columns` x `rows`, in the
  // folder `folder` (the test's own when empty), with the test's environment and `env` added
  // to it (an entry replaces one of the same name).
  InteractiveShell(const std::vector<std::string>& env, int columns = 120, int rows = 40,
                   const std::string& folder = "");
  // Kills the shell if it still runs, and reaps it.
  ~InteractiveShell();
  InteractiveShell(const InteractiveShell&) = delete;
  InteractiveShell& operator=(const InteractiveShell&) = delete;

  pid_t pid() const { return pid_; }
  // Types `keys` at the terminal.
  void type(const std::string& keys);
  // Every byte written to the terminal so far.
  std::string screen() const;
  // While paused, nothing is read from the terminal, as from one that is behind: once its
  // buffer is full, a write to it waits.
  void pauseReading(bool paused) { paused_ = paused; }
  // Waits for the shell to end on its own, then reaps it; its status, -1 when it did not end.
  int waitForExit(std::chrono::steady_clock::duration timeout);

 private:
  void readScreen();
  void readScreenUntilTheEnd();

  int master_ = -1;
  pid_t pid_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> readerDone_{false};  // the terminal has reached its end
  std::atomic<bool> paused_{false};
  mutable std::mutex mutex_;
  std::string screen_;  // guarded by mutex_
  std::thread reader_;
};

}  // namespace dravel::testing
