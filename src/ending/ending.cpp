#include "ending/ending.h"

#include <unistd.h>

#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "log/log.h"
#include "platform/process.h"
#include "platform/scratch_folder.h"
#include "platform/signals.h"

namespace dravel::ending {
namespace {

// Guards the stop report; held while it runs. Lock order: this lock before the log's.
std::mutex gReportMutex;
StopReport gStopReport;  // guarded by gReportMutex

// What began the ending.
enum class Cause { kFatal, kSignal, kBrokenPipe };

struct Ending {
  Cause cause = Cause::kFatal;
  int signal = 0;                 // kSignal: the signal's number
  std::string_view fatalLines{};  // kFatal: all of the fatal's lines
};

// Makes this thread the one that ends the run; the status it ends the process with, or nullopt
// when another ending has begun first (which keeps its lines and its status). A fatal line of
// another thread's ending never comes back from its claim.
std::optional<int> claim(const Ending& ending) {
  switch (ending.cause) {
    case Cause::kFatal:
      return log::claimEndingFatally(ending.fatalLines);
    case Cause::kSignal:
      // From here on this thread alone ends the run: a transfer that fails because it was
      // stopped must not print or exit in its place.
      if (!log::claimEnding(128 + ending.signal)) return std::nullopt;
      log::Error("stopping on a signal, ending the running transfers",
                 {platform::signalName(ending.signal)});
      return 128 + ending.signal;
    case Cause::kBrokenPipe:
      if (!log::claimEndingOnBrokenPipe()) return std::nullopt;
      return log::kBrokenPipeStatus;
  }
  return std::nullopt;
}

// What the stopped run reports (setStopReport), under its lock: a report being set meanwhile
// waits for it.
void reportTheStop() {
  std::lock_guard lock(gReportMutex);
  if (gStopReport) gStopReport();
}

// Every ending but the finished run's, in the order it runs. Returns only when another ending
// has begun first.
void endTheRun(const Ending& ending) {
  const std::optional<int> status = claim(ending);
  if (!status) return;
  // No child may start after this point; the rounds that end them still catch one that exits
  // slowly or ignores the first signal.
  platform::stopStartingChildren();
  platform::endRunningChildren();
  // What only the children read goes once they have: the folder passes' lists of names, the
  // shared connections' control sockets.
  platform::removeScratchFolders();
  if (ending.cause == Cause::kSignal) reportTheStop();
  // After a broken pipe nothing can be written, and this thread is stdout's writer itself.
  if (ending.cause != Cause::kBrokenPipe) log::flushStandardOutputFor(log::kOutputGrace);
  // _exit, not exit: other threads may be mid-transfer, and no destructor may run under them.
  ::_exit(*status);
}

void endOnFatal(std::string_view lines) {
  endTheRun({.cause = Cause::kFatal, .fatalLines = lines});
}
void endOnBrokenPipe() { endTheRun({.cause = Cause::kBrokenPipe}); }
void endOnSignal(int signal) { endTheRun({.cause = Cause::kSignal, .signal = signal}); }

}  // namespace

void install() {
  log::installEndings({.fatal = endOnFatal, .brokenPipe = endOnBrokenPipe});
  platform::installTerminationHandler(endOnSignal);
}

void setStopReport(StopReport report) {
  std::lock_guard lock(gReportMutex);
  gStopReport = std::move(report);
}

}  // namespace dravel::ending
