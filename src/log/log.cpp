#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "log/escape.h"

namespace dravel::log {
namespace {

// Written on the main thread before any other thread exists, read by all afterwards.
int gLogLevel = kInfo;

std::mutex gSinkMutex;
LineSink* gSink = nullptr;  // guarded by gSinkMutex

void appendShown(std::string& out, std::string_view text) {
  if (isDisplaySafe(text)) {
    out.append(text);
  } else {
    out.append(escapeForDisplay(text));
  }
}

void emit(std::string_view line) {
  // The lock only orders whole lines against the display's frames; the line itself was
  // built before it was taken.
  std::lock_guard lock(gSinkMutex);
  if (gSink != nullptr) {
    gSink->writeLine(line);
  } else {
    writeAll(STDOUT_FILENO, line);
  }
}

void trace(int level, int64_t timestamp, std::string_view message, Extras extras) {
  if (message.empty() || level < gLogLevel) return;
  emit(formatLogLine(level, timestamp, message, extras, timestamp >= 0 ? unixMillis() : 0));
}

// The lines of a block, built whole before the log's lock is taken.
std::string blockText(int level, std::string_view header, Extras extras,
                      std::span<const std::string> lines) {
  std::string text = formatLogLine(level, kUntimed, header, extras, 0);
  for (const std::string& line : lines) text += formatLogLine(level, kUntimed, line, {}, 0);
  return text;
}

// The one way a fatal line ends the process.
[[noreturn]] void endFatally() {
  // _exit, not exit: other threads may be mid-transfer, and no destructor may run under them.
  ::_exit(1);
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

void holdLines() {
  // Never released: the lock and the process end together.
  gSinkMutex.lock();
}

void installLineSink(LineSink* sink) {
  std::lock_guard lock(gSinkMutex);
  gSink = sink;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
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
  trace(kFatal, timestamp, message, extras);
  trace(kFatal, kUntimed, "exiting...", {});
  endFatally();
}

void Block(int level, std::string_view header, Extras extras, std::span<const std::string> lines) {
  if (level < gLogLevel) return;
  const std::string text = blockText(level, header, extras, lines);
  if (!text.empty()) emit(text);
}

void FatalBlock(std::string_view header, Extras extras, std::span<const std::string> lines) {
  std::string text = blockText(kFatal, header, extras, lines);
  text += formatLogLine(kFatal, kUntimed, "exiting...", {}, 0);
  // One emit: the block and its "exiting..." reach the terminal whole, with nothing between.
  emit(text);
  endFatally();
}

}  // namespace dravel::log
