#pragma once

// Log lines: every message of the program becomes one line on stdout,
// "[level] > message (extra | extra) [12ms]", written in one write.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace dravel::log {

class Output;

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
// Prints the line and "exiting..." and ends the run with status 1, from any thread, through the
// program's ending (installEndings). When the run has already begun to end in another way,
// prints nothing and waits for that ending.
[[noreturn]] void Fatal(std::string_view message, Extras extras = {});
[[noreturn]] void FatalTimed(std::string_view message, int64_t timestamp, Extras extras = {});
// Fatal for a failure whose own line was logged already at another level: prints only the
// fatal line "exiting..." and ends the run as Fatal does.
[[noreturn]] void FatalExiting();

// Writes the line of `header` with `extras`, then each of `lines` as a log line of its own, all
// at `level` and in one write: no other line can come between them, also while the bars are
// live. Nothing when `level` is below the threshold; empty lines are skipped.
void Block(int level, std::string_view header, Extras extras, std::span<const std::string> lines);
// Block at fatal level followed by "exiting...", all in one write, then ends the process with
// status 1 as Fatal does.
[[noreturn]] void FatalBlock(std::string_view header, Extras extras,
                             std::span<const std::string> lines);

// The exit status of a run ended by a write to stdout whose reader has gone: 128 + SIGPIPE.
inline constexpr int kBrokenPipeStatus = 141;

// Makes the calling thread the one that ends the run (on a signal), with `exitStatus`, unless
// a fatal line, a broken pipe, another holder or the finished run (claimEndingToFinish) has
// begun to end it first: then false, and the caller must print nothing. From a true result on,
// every line of every other thread, Fatal included, waits forever (holding no lock), while the
// holder's own lines still go out; the display draws no frame of its own any more, and each
// later line starts at the start of a line over whatever the terminal left on it (an interrupt
// typed at a terminal throws away output it has not shown yet). Never released: the holder
// ends the process itself; a fatal line of its own ends it at once with `exitStatus`
// (claimEndingFatally).
[[nodiscard]] bool claimEnding(int exitStatus);

// claimEnding for the run that has finished, before its finish line: from a true result on a
// signal prints nothing and changes nothing, and the caller's lines alone go out. The display
// is left as it stands (its last frame is drawn). A broken pipe still ends the run, with
// kBrokenPipeStatus. False when another ending has begun first: the caller must print nothing
// more and leave the process to that ending (waitForTheEnding).
[[nodiscard]] bool claimEndingToFinish(int exitStatus);

// The claim of a fatal line: makes the calling thread the one that ends the run, with status 1,
// and writes `lines` (all of the fatal's lines, in one piece) as the ending's first; returns 1.
// From then on a broken pipe changes nothing either. On the thread that holds the ending already
// (a fatal line of a signal's own ending), writes nothing and returns that ending's status. On
// any other thread, once another ending has begun, waits for good (holding no lock): the fatal
// prints nothing and changes nothing.
int claimEndingFatally(std::string_view lines);

// The claim of a write to stdout whose reader has gone: makes the calling thread the one that
// ends the run, with kBrokenPipeStatus, taking over from the finished run, whose last lines
// could not be written; the display draws nothing more. False when any other ending has begun:
// it keeps its status, and the caller does nothing more.
[[nodiscard]] bool claimEndingOnBrokenPipe();

// Waits for good, holding no lock, while the ending another thread has begun ends the process;
// for a thread whose claim came second.
[[noreturn]] void waitForTheEnding();

// The program's ending, to which the log hands a fatal line and a broken pipe; installed once
// (ending::install) before any other thread exists. Each runs on the thread that met it, with no
// lock of the log held, and claims the ending first. `fatal` gets all of the fatal's lines (for
// claimEndingFatally) and does not return; `brokenPipe` runs on the thread that found stdout's
// reader gone (stdout's writer, or the thread that wrote in its place) and returns only when
// another ending holds the run. Without them the log ends the process itself and nothing else:
// a fatal line with its claim's status once its lines are out (flushStandardOutputFor), a
// broken pipe at once with kBrokenPipeStatus.
struct Endings {
  void (*fatal)(std::string_view lines) = nullptr;
  void (*brokenPipe)() = nullptr;
};
void installEndings(Endings endings);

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
  // Queues whole lines (newline included) for the terminal, never waiting for it; called under
  // the log's lock.
  virtual void writeLine(std::string_view line) = 0;
  // The run has begun to end: from now on the display draws no frame of its own. `cut` when
  // the terminal may have thrown away output it had not shown yet: every later line then starts
  // at the start of a line and clears what is left on it, and nothing already on the screen is
  // moved over. Called under the log's lock, before the ending's first line.
  virtual void endLive(bool cut) { static_cast<void>(cut); }
};

// Installs `sink` (nullptr removes it). The sink must outlive its installation.
void installLineSink(LineSink* sink);

// The run's stdout: every log line and every frame goes through it, so that no thread but its
// writer ever waits on the reader. A write that fails with EPIPE ends the run with
// kBrokenPipeStatus (unless it is ending already); any other failure stops the writing, not
// the run, and writes "dravel: cannot write to standard output: TEXT" on stderr.
Output& standardOutput();

// How long an ending lets its last lines out to a stdout that does not take them.
inline constexpr std::chrono::milliseconds kOutputGrace{1500};

// Waits until every line queued for stdout so far is written, or until `grace` has passed when
// stdout does not take them. For the thread that ends the run, after its children have ended,
// just before its _exit, which drops what is left.
void flushStandardOutputFor(std::chrono::milliseconds grace);

// Waits until every line queued for stdout so far is written, as long as that takes; false
// when a write to stdout failed (it was said on stderr), so that the run cannot end as a
// success.
bool flushStandardOutput();

// Writes all of `bytes` to file descriptor `fd` in as few writes as the system allows,
// retrying on EINTR and, once the descriptor takes bytes again, on EAGAIN; returns false when
// a write fails (errno tells why).
bool writeAll(int fd, std::string_view bytes);

}  // namespace dravel::log
