#include "platform/child_output.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <vector>

namespace dravel::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a timed-out child gets to end on SIGTERM before it is killed.
constexpr milliseconds kEndGrace{5000};
// Without a descriptor of the child (a kernel before 5.3), how often its end is probed.
constexpr milliseconds kExitProbe{20};
// One read of stderr; its size changes only the number of reads.
constexpr size_t kErrorRead = size_t{16} * 1024;

// A descriptor that becomes readable when the child ends, or none where the kernel has no
// pidfd_open. Close-on-exec by the kernel's own rule.
Fd openChildDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return Fd(static_cast<int>(fd));
#endif
  return Fd();
}

// True once the child has ended; it stays unreaped.
bool hasEnded(pid_t pid) {
  siginfo_t info{};
  const int probed = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  return probed != 0 ? errno == ECHILD : info.si_pid == pid;
}

// Keeps the first kKeptErrorBytes of a stream and counts the rest.
class ErrorKeeper {
 public:
  void add(std::string_view bytes) {
    total_ += bytes.size();
    if (kept_.size() < kKeptErrorBytes) {
      kept_.append(bytes.substr(0, kKeptErrorBytes - kept_.size()));
    }
  }
  void finishInto(FollowResult& result) {
    if (total_ > kKeptErrorBytes) {
      // A line cut in the middle would read as a message of its own.
      const size_t lastLineEnd = kept_.rfind('\n');
      if (lastLineEnd != std::string::npos) kept_.resize(lastLineEnd + 1);
    }
    result.omittedErrorBytes = total_ - kept_.size();
    result.keptError = std::move(kept_);
  }

 private:
  std::string kept_;
  uint64_t total_ = 0;
};

// Milliseconds until `moment`, rounded up, at least 0.
int millisUntil(Clock::time_point moment, Clock::time_point now) {
  if (moment <= now) return 0;
  const auto left = std::chrono::ceil<milliseconds>(moment - now);
  return static_cast<int>(
      std::min<milliseconds::rep>(left.count(), milliseconds::rep{60} * 60 * 1000));
}

}  // namespace

FollowResult followChild(Child& child, const FollowOptions& options) {
  FollowResult result;
  ErrorKeeper keeper;
  std::vector<char> outputBuffer(std::max<size_t>(1, options.stdoutChunk));
  std::array<char, kErrorRead> errorBuffer{};
  const Fd ending = options.watchChildDescriptor ? openChildDescriptor(child.pid) : Fd();

  // Moments still to come; kNever for those that are not set.
  constexpr Clock::time_point kNever = Clock::time_point::max();
  const Clock::time_point start = Clock::now();
  const Clock::time_point limit = options.timeLimit ? start + *options.timeLimit : kNever;
  Clock::time_point killAt = kNever;
  Clock::time_point stopReadingAt = kNever;  // set once the child has ended
  bool ended = false;

  while (child.stdoutPipe.valid() || child.stderrPipe.valid() || (options.timeLimit && !ended)) {
    Clock::time_point now = Clock::now();
    if (ended && now >= stopReadingAt) break;
    if (!ended && now >= limit && !result.timedOut) {
      result.timedOut = true;
      signalChildGroups(child.pid, SIGTERM);
      killAt = now + kEndGrace;
    }
    if (!ended && now >= killAt) {
      signalChildGroups(child.pid, SIGKILL);
      killAt = kNever;
    }

    std::array<pollfd, 3> watched{};
    size_t count = 0;
    const auto watch = [&](int fd) {
      watched[count] = pollfd{fd, POLLIN, 0};
      return count++;
    };
    const size_t outputAt = child.stdoutPipe.valid() ? watch(child.stdoutPipe.get()) : 3;
    const size_t errorAt = child.stderrPipe.valid() ? watch(child.stderrPipe.get()) : 3;
    const size_t endingAt = ending.valid() && !ended ? watch(ending.get()) : 3;

    Clock::time_point wakeAt = stopReadingAt;
    if (!ended) {
      if (!result.timedOut) wakeAt = std::min(wakeAt, limit);
      wakeAt = std::min(wakeAt, killAt);
      if (!ending.valid()) wakeAt = std::min(wakeAt, now + kExitProbe);
    }
    const int timeout = wakeAt == kNever ? -1 : millisUntil(wakeAt, now);
    const int ready = ::poll(watched.data(), count, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      result.stderrError = Error{"cannot wait for a child's output: " + errorText(errno)};
      break;
    }
    now = Clock::now();
    if (!ended && (endingAt < 3 ? watched[endingAt].revents != 0 : hasEnded(child.pid))) {
      ended = true;
      stopReadingAt = now + kReadingAfterEnd;
    }
    if (outputAt < 3 && watched[outputAt].revents != 0) {
      const ReadResult chunk = readChunk(child.stdoutPipe.get(), outputBuffer);
      if (chunk.error) result.stdoutError = chunk.error;
      if (chunk.error || chunk.count == 0) {
        child.stdoutPipe.reset();
      } else if (options.onStdout) {
        options.onStdout(std::string_view(outputBuffer.data(), chunk.count));
      }
    }
    if (errorAt < 3 && watched[errorAt].revents != 0) {
      const ReadResult chunk = readChunk(child.stderrPipe.get(), errorBuffer);
      if (chunk.error) result.stderrError = chunk.error;
      if (chunk.error || chunk.count == 0) {
        child.stderrPipe.reset();
      } else {
        keeper.add(std::string_view(errorBuffer.data(), chunk.count));
      }
    }
  }
  // A holder that writes on now meets a closed pipe; the child itself has ended by now, or
  // has closed both ends.
  child.stdoutPipe.reset();
  child.stderrPipe.reset();
  keeper.finishInto(result);
  return result;
}

}  // namespace dravel::platform
