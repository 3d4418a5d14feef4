#pragma once

// Following a started child to its end in one loop (poll over its stdout, its stderr and a
// descriptor of the child itself): stdout handed on chunk by chunk, stderr kept up to a bound
// and the rest read and dropped, an optional time limit, and no wait for a grandchild that
// keeps the pipes open after the child has ended.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/process.h"

namespace dravel::platform {

// The most of one child's stderr that is kept.
inline constexpr size_t kKeptErrorBytes = size_t{64} * 1024;

// How long the pipes are still read once the child has ended: what a grandchild that holds
// them (an ssh master connection, a daemonised proxy command) writes later is not waited for.
inline constexpr std::chrono::milliseconds kReadingAfterEnd{1000};

struct FollowOptions {
  // Gets each read of stdout, in order, at most `stdoutChunk` bytes each; without it stdout is
  // read and dropped.
  std::function<void(std::string_view chunk)> onStdout;
  size_t stdoutChunk = 1024;
  // When the child has not ended this long after the start of the loop, it is ended
  // (signalChildGroups: SIGTERM, SIGKILL 5 s later) and the result says so; none: no limit.
  std::optional<std::chrono::milliseconds> timeLimit;
  // False: the child's end is probed every 20 ms instead of watched through a pidfd, as on a
  // kernel without pidfd_open (before 5.3), where that is the only way.
  bool watchChildDescriptor = true;
};

struct FollowResult {
  // stderr as kept: all of it when it holds at most kKeptErrorBytes; of a longer one the first
  // kKeptErrorBytes, cut back to just after their last line feed when they hold one.
  std::string keptError;
  // The bytes of stderr read and not kept.
  uint64_t omittedErrorBytes = 0;
  // True when the time limit ran out and the child was ended.
  bool timedOut = false;
  // A failed read of either pipe (that pipe is read no further), or a failed poll.
  std::optional<Error> stdoutError;
  std::optional<Error> stderrError;
};

// Reads `child`'s pipes until both have reached their end, or until kReadingAfterEnd after
// the child has ended, whichever comes first, and closes them; under a time limit it also
// waits, within the limit, for the child to end. Never reaps the child: waitForChild comes
// after, so that the pid stays the child's while the loop may signal it.
FollowResult followChild(Child& child, const FollowOptions& options);

}  // namespace dravel::platform
