#pragma once

// The built program on a pseudo-terminal, as a user's terminal would show it.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace dravel::testing {

struct TerminalRun {
  std::string screen;  // every byte dravel wrote to the terminal
  int status = -1;     // exit status; -1 when killed
};

struct TerminalWatch {
  // Sees the screen after every read.
  std::function<void(const std::string& screen)> onOutput;
  // With it, the terminal is the run's controlling terminal and turns Ctrl-C into SIGINT; once
  // `interruptWhen(pid)` holds, Ctrl-C is typed at it while the run's latest output is still
  // unread, which the terminal throws away as a real one does.
  std::function<bool(pid_t pid)> interruptWhen;
  // With it, once `pauseWhen(pid)` holds, Ctrl-S is typed at the terminal, which then stops
  // its output as a real one does (every write to it waits), and `whilePaused(pid)` runs; the
  // terminal stays paused to the end of the run.
  std::function<bool(pid_t pid)> pauseWhen;
  std::function<void(pid_t pid)> whilePaused;
};

// Runs dravel with `words` on a fresh 80 x 24 pseudo-terminal (raw mode, so bytes arrive as
// written) with `env` added to its environment, until every writer has closed the terminal
// (at most 2 minutes).
TerminalRun runOnTerminal(const std::vector<std::string>& words,
                          const std::vector<std::string>& env, const TerminalWatch& watch = {});

}  // namespace dravel::testing
