#include "log/log.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "log/escape.h"
#include "log/output.h"
#include "platform/error.h"

namespace dravel::log {
namespace {

// Written on the main thread before any other thread exists, read by all afterwards.
int gLogLevel = kInfo;
Endings gEndings;

// The log's lock orders whole lines against each other and against the display's frames, and
// guards the end of the run. Lock order: this lock first, then the display's (the container's
// mutex_, then its outputMutex_), which LineSink calls take under it.
std::mutex gSinkMutex;
// Never notified: a thread that may no longer write waits on it for good, the lock released,
// so that it holds nothing the thread ending the run needs.
std::condition_variable gNeverNotified;
LineSink* gSink = nullptr;  // guarded by gSinkMutex
// Who has begun to end the run: the finished run (claimEndingToFinish), or another ending (a
// fatal line, a broken pipe, claimEnding).
enum class Ending { kNone, kFinished, kOther };
// Set once by the first ending and never cleared; only a broken pipe takes over from the
// finished run.
Ending gEnding = Ending::kNone;  // guarded by gSinkMutex
std::thread::id gHolder;         // guarded by gSinkMutex: the thread that ends the run
int gEndingStatus = 0;           // guarded by gSinkMutex: the status it ends the process with

void appendShown(std::string& out, std::string_view text) {
  if (isDisplaySafe(text)) {
    out.append(text);
  } else {
    out.append(escapeForDisplay(text));
  }
}

// The line as trace prints it, or the empty text when it is not printed.
std::string lineFor(int level, int64_t timestamp, std::string_view message, Extras extras) {
  if (message.empty() || level < gLogLevel) return {};
  return formatLogLine(level, timestamp, message, extras, timestamp >= 0 ? unixMillis() : 0);
}

// Returns, with the lock held, once the calling thread may write: while nobody ends the run,
// or when this thread is the one that ends it. Any other thread stays here for good.
void waitForTurn(std::unique_lock<std::mutex>& lock) {
  gNeverNotified.wait(
      lock, [] { return gEnding == Ending::kNone || gHolder == std::this_thread::get_id(); });
}

// Makes the calling thread the one that ends the run with `status`; false when a thread does
// already. Under the lock, so that no line of another thread can slip in after it. The ending's
// own lines never wait for room behind a stdout that nobody reads.
bool takeEnding(int status, Ending ending = Ending::kOther) {
  if (gEnding != Ending::kNone) return false;
  gEnding = ending;
  gHolder = std::this_thread::get_id();
  gEndingStatus = status;
  standardOutput().openWaits();
  return true;
}

// Queues the lines; the output's writer thread writes them. A sink writes to the terminal
// through the same output.
void writeLocked(std::string_view lines) {
  if (gSink != nullptr) {
    gSink->writeLine(lines);
  } else {
    standardOutput().write(lines);
  }
}

// On the writer thread, once a write to stdout failed with EPIPE: the reader has gone, nothing
// can be shown any more, so the run ends silently. An ending under way keeps its status.
void endOnBrokenPipe() {
  if (gEndings.brokenPipe != nullptr) {
    gEndings.brokenPipe();
  } else if (claimEndingOnBrokenPipe()) {
    ::_exit(kBrokenPipeStatus);
  }
}

// Any other failed write stops the writing, not the run: a copy goes on to its end for a user
// whose terminal or disk went away, and says once, where it still can, why it wrote nothing.
void onStdoutFailure(int error) {
  if (error == EPIPE) {
    endOnBrokenPipe();
    return;
  }
  const std::string note =
      "dravel: cannot write to standard output: " + platform::errorText(error) + "\n";
  writeAll(STDERR_FILENO, note);
}

void emit(std::string_view line) {
  // Room is waited for before the log's lock is taken: a thread that ends the run needs it.
  standardOutput().waitForRoom();
  {
    std::unique_lock lock(gSinkMutex);
    waitForTurn(lock);
    writeLocked(line);
  }
  // When stdout has no writer thread (none could be started) the line is written here, once
  // the lock is released: a broken pipe ends the run from the write, and that takes the lock.
  standardOutput().writeQueuedHere();
}

void trace(int level, int64_t timestamp, std::string_view message, Extras extras) {
  const std::string line = lineFor(level, timestamp, message, extras);
  if (!line.empty()) emit(line);
}

// Every fatal ends here, with all of its lines in one piece: they are written as the run's
// ending, or not at all when another ending came first.
[[noreturn]] void endFatally(std::string_view lines) {
  if (gEndings.fatal != nullptr) gEndings.fatal(lines);
  // No ending of the program's: the lines, then the exit.
  const int status = claimEndingFatally(lines);
  flushStandardOutputFor(kOutputGrace);
  // _exit, not exit: other threads may be at work, and no destructor may run under them.
  ::_exit(status);
}

// The lines of a block, built whole before the log's lock is taken.
std::string blockText(int level, std::string_view header, Extras extras,
                      std::span<const std::string> lines) {
  std::string text = formatLogLine(level, kUntimed, header, extras, 0);
  for (const std::string& line : lines) text += formatLogLine(level, kUntimed, line, {}, 0);
  return text;
}

}  // namespace

void SetLogLevel(int level) { gLogLevel = level; }
int logLevel() { return gLogLevel; }

std::string_view getPrefixForLogLevel(int level) {
  switch (level) {
    case kInfo:
      return "info";
    case kWarning:
      return "warning";
    case kError:
      return "error";
    case kFatal:
      return "fatal";
    default:
      return "debug";
  }
}

std::string buildLogMessage(std::string_view prefix, std::string_view message) {
  std::string line;
  line.reserve(prefix.size() + message.size() + 5);
  line += '[';
  line += prefix;
  line += "] > ";
  line += message;
  return line;
}

std::string formatLogLine(int level, int64_t timestamp, std::string_view message, Extras extras,
                          int64_t nowMillis) {
  if (message.empty()) return {};
  std::string text;
  appendShown(text, message);
  std::string suffix;
  bool first = true;
  for (std::string_view extra : extras) {
    if (!first) suffix += " | ";
    first = false;
    appendShown(suffix, extra);
  }
  if (!suffix.empty()) {
    text += " (";
    text += suffix;
    text += ')';
  }
  if (timestamp >= 0) {
    text += " [";
    text += std::to_string(nowMillis - timestamp);
    text += "ms]";
  }
  std::string line = buildLogMessage(getPrefixForLogLevel(level), text);
  line += '\n';
  return line;
}

int64_t unixMillis() {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count();
}

bool claimEnding(int exitStatus) {
  std::lock_guard lock(gSinkMutex);
  if (!takeEnding(exitStatus)) return false;
  // A stop comes from outside, maybe as an interrupt typed at the terminal, which throws away
  // what it has not shown yet: the frame on screen may be cut anywhere.
  if (gSink != nullptr) gSink->endLive(true);
  return true;
}

bool claimEndingToFinish(int exitStatus) {
  std::lock_guard lock(gSinkMutex);
  if (!takeEnding(exitStatus, Ending::kFinished)) return false;
  // The finished run has drawn its last frame: nothing on the screen was cut.
  if (gSink != nullptr) gSink->endLive(false);
  return true;
}

int claimEndingFatally(std::string_view lines) {
  std::unique_lock lock(gSinkMutex);
  waitForTurn(lock);
  // Only the thread that ends the run gets past the wait with the ending taken: a fatal line
  // of its own must not change how the run ends.
  if (!takeEnding(1)) return gEndingStatus;
  if (gSink != nullptr) gSink->endLive(false);
  // A broken pipe from here on changes nothing either: the fatal's status stands.
  writeLocked(lines);
  // Released on return: ending the work may take seconds, and no other thread may write anyway.
  return 1;
}

bool claimEndingOnBrokenPipe() {
  std::lock_guard lock(gSinkMutex);
  // The finished run's last lines found the reader gone: it ends as any run whose reader went,
  // and its claim gives way. It waits in the drain meanwhile, which returns only after this
  // ending. Any other ending keeps its status.
  if (gEnding == Ending::kFinished) gEnding = Ending::kNone;
  if (!takeEnding(kBrokenPipeStatus)) return false;
  if (gSink != nullptr) gSink->endLive(false);
  return true;
}

void waitForTheEnding() {
  std::unique_lock lock(gSinkMutex);
  for (;;) gNeverNotified.wait(lock);
}

void installEndings(Endings endings) { gEndings = endings; }

void installLineSink(LineSink* sink) {
  std::lock_guard lock(gSinkMutex);
  gSink = sink;
}

Output& standardOutput() {
  // Never destroyed: the process leaves through _exit, and the writer thread may be in a write.
  static Output* const output = [] {
    auto* created = new Output(STDOUT_FILENO, onStdoutFailure);
    // A forked child (the tests run code in them) starts its own writer with its first line.
    pthread_atfork(nullptr, nullptr, [] { standardOutput().forgetAfterFork(); });
    return created;
  }();
  return *output;
}

void flushStandardOutputFor(std::chrono::milliseconds grace) {
  standardOutput().drain(std::chrono::steady_clock::now() + grace);
}

bool flushStandardOutput() {
  standardOutput().drain(std::nullopt);
  return standardOutput().failure() == 0;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A descriptor another program made non-blocking: wait until it takes bytes again.
        pollfd ready{fd, POLLOUT, 0};
        ::poll(&ready, 1, -1);
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

void Debug(std::string_view message, Extras extras) { trace(kDebug, kUntimed, message, extras); }
void DebugTimed(std::string_view message, int64_t timestamp, Extras extras) {
  trace(kDebug, timestamp, message, extras);
}
void Info(std::string_view message, Extras extras) { trace(kInfo, kUntimed, message, extras); }
void InfoTimed(std::string_view message, int64_t timestamp, Extras extras) {
  trace(kInfo, timestamp, message, extras);
}
void Warning(std::string_view message, Extras extras) {
  trace(kWarning, kUntimed, message, extras);
}
void WarningTimed(std::string_view message, int64_t timestamp, Extras extras) {
  trace(kWarning, timestamp, message, extras);
}
void Error(std::string_view message, Extras extras) { trace(kError, kUntimed, message, extras); }
void ErrorTimed(std::string_view message, int64_t timestamp, Extras extras) {
  trace(kError, timestamp, message, extras);
}

void Fatal(std::string_view message, Extras extras) { FatalTimed(message, kUntimed, extras); }

void FatalTimed(std::string_view message, int64_t timestamp, Extras extras) {
  endFatally(lineFor(kFatal, timestamp, message, extras) +
             lineFor(kFatal, kUntimed, "exiting...", {}));
}

void Block(int level, std::string_view header, Extras extras, std::span<const std::string> lines) {
  if (level < gLogLevel) return;
  const std::string text = blockText(level, header, extras, lines);
  if (!text.empty()) emit(text);
}

void FatalBlock(std::string_view header, Extras extras, std::span<const std::string> lines) {
  // One write: the block and its "exiting..." reach the terminal whole, with nothing between.
  endFatally(blockText(kFatal, header, extras, lines) +
             formatLogLine(kFatal, kUntimed, "exiting...", {}, 0));
}

void FatalExiting() { endFatally(lineFor(kFatal, kUntimed, "exiting...", {})); }

}  // namespace dravel::log
