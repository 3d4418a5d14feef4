#pragma once

// Log lines: every message of the program becomes one line on stdout,
// "[level] > message (extra | extra) [12ms]", written in one write.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace dravel::log {

enum Level : int { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3, kFatal = 4 };

// Texts printed after a message, joined with " | " between " (" and ")".
using Extras = std::initializer_list<std::string_view>;

// The timestamp argument that means "no elapsed-time suffix".
inline constexpr int64_t kUntimed = -1;

// Sets the threshold: lines below `level` are not printed.
void SetLogLevel(int level);
// The threshold now in force.
int logLevel();

void Debug(std::string_view message, Extras extras = {});
void DebugTimed(std::string_view message, int64_t timestamp, Extras extras = {});
void Info(std::string_view message, Extras extras = {});
void InfoTimed(std::string_view message, int64_t timestamp, Extras extras = {});
void Warning(std::string_view message, Extras extras = {});
void WarningTimed(std::string_view message, int64_t timestamp, Extras extras = {});
void Error(std::string_view message, Extras extras = {});
void ErrorTimed(std::string_view message, int64_t timestamp, Extras extras = {});
// Prints the line and "exiting...", then ends the process with status 1 at once, from any
// thread: nothing is cleaned up or waited for.
[[noreturn]] void Fatal(std::string_view message, Extras extras = {});
[[noreturn]] void FatalTimed(std::string_view message, int64_t timestamp, Extras extras = {});

// Writes the line of `header` with `extras`, then each of `lines` as a log line of its own, all
// at `level` and in one write: no other line can come between them, also while the bars are
// live. Nothing when `level` is below the threshold; empty lines are skipped.
void Block(int level, std::string_view header, Extras extras, std::span<const std::string> lines);
// Block at fatal level followed by "exiting...", all in one write, then ends the process with
// status 1 as Fatal does.
[[noreturn]] void FatalBlock(std::string_view header, Extras extras,
                             std::span<const std::string> lines);

// Takes the log for good: every later line, from any thread, waits forever, and so does
// Fatal. For a thread that is about to end the process itself (a run stopped by a signal), so
// that no other thread prints or exits in its place meanwhile.
void holdLines();

// The level word of a level: "debug" for 0 and for any unknown value.
std::string_view getPrefixForLogLevel(int level);
// "[" + prefix + "] > " + message.
std::string buildLogMessage(std::string_view prefix, std::string_view message);
// The whole line, newline included, as printed at the wall-clock time `nowMillis`; empty when
// the message is empty. Message and extras are shown through escapeForDisplay. Ignores the
// threshold.
std::string formatLogLine(int level, int64_t timestamp, std::string_view message, Extras extras,
                          int64_t nowMillis);

// Milliseconds since the Unix epoch, from the wall clock.
int64_t unixMillis();

// Takes each log line instead of stdout while installed. The progress display installs one
// so that a line written while bars are live lands above them and stays there.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // Writes one whole line (newline included) to the terminal; called under the log's lock.
  virtual void writeLine(std::string_view line) = 0;
};

// Installs `sink` (nullptr removes it). The sink must outlive its installation.
void installLineSink(LineSink* sink);

// Writes all of `bytes` to file descriptor `fd` in as few writes as the system allows,
// retrying on EINTR; returns false when a write fails.
bool writeAll(int fd, std::string_view bytes);

}  // namespace dravel::log
