// dravel: copies a file or a directory tree to a local or remote directory, one rsync per
// file, several at once, with a live progress display.

#include <chrono>
#include <cstdint>
#include <string>

#include "ending/ending.h"
#include "log/log.h"
#include "platform/dispositions.h"
#include "platform/file_limit.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "platform/usage.h"
#include "settings/arguments.h"
#include "settings/variables.h"
#include "tools/scanner.h"
#include "tools/ssh.h"
#include "tools/transfer.h"

namespace dravel {

// The exit status of a run that finished but left a listed file uncopied or a directory
// unread.
inline constexpr int kIncompleteRun = 2;

// Logs the finish line timed from `timestamp` and ends the process with `code`; prints nothing
// when a signal has begun to end the run first, and leaves the process to it.
[[noreturn]] void exit(std::chrono::system_clock::time_point timestamp, int code) {
  // The ending is claimed before the finish line: a signal from here on prints nothing and
  // changes nothing, and one that came first ends the run its own way, without this line.
  if (!log::claimEndingToFinish(code)) log::waitForTheEnding();
  const int64_t startMillis =
      std::chrono::duration_cast<std::chrono::milliseconds>(timestamp.time_since_epoch()).count();
  log::InfoTimed("dravel finished - exiting...", startMillis);
#ifdef DRAVEL_REPORT_RUSAGE
  platform::reportCpuUsage();
#endif
  // Every line out first. A run whose stdout failed (a full disk) ends with 1 however the copy
  // went: its log is not all there.
  std::_Exit(log::flushStandardOutput() ? code : 1);
}

}  // namespace dravel

int main(int argc, char** argv) {
  using namespace dravel;
  const auto start = std::chrono::system_clock::now();
  // Before any other thread exists: every thread started later inherits the blocked signals,
  // and a stdout whose reader has gone shows as a failed write, which the log turns into the
  // run's end. The signals the caller ignored are read before anything blocks or changes one.
  platform::readStartDispositions();
  platform::blockRunSignals();
  platform::ignoreBrokenPipes();
  ending::install();
  platform::colorEnabled();  // the colour switch is decided once, here, for the whole run
  settings::Initialize(argc, argv);
  // Before any other thread exists, which may read the settings: a concurrency that the
  // open-file limit cannot hold would end the run partway.
  const int64_t askedConcurrency = settings::Concurrency;
  const platform::OpenFileFit fit =
      platform::fitOpenFileLimit(askedConcurrency, tools::childrenPerSlot());
  settings::Concurrency = fit.concurrency;
  // Started once the settings and the log threshold are written, before the first child.
  if (const auto error = platform::startSignalThread()) log::Fatal(error->text);
  // Every child from then on gets SIGTERM once dravel has gone, even by SIGKILL; without the
  // thread, children start on the threads that ask for them, as they may.
  platform::startSpawnerThread();
  log::Info("starting dravel...");
  if (fit.lowered) {
    log::Warning("lowered the concurrency to fit the open-file limit",
                 {std::to_string(fit.concurrency), "asked " + std::to_string(askedConcurrency)});
  }
  if (settings::TargetIsRemote()) {
    if (const auto error = tools::TestConnection()) {
      log::Fatal("encountered an error connection to the remote target", {error->text});
    }
  }
  const bool everyFileTransferred = tools::Transfer();
  const bool complete = everyFileTransferred && tools::skippedDirectories() == 0;
  dravel::exit(start, complete ? 0 : kIncompleteRun);
}
