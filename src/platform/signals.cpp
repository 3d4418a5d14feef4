#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/dispositions.h"
#include "platform/process.h"

namespace dravel::platform {
namespace {

// Guards the stop report; taken by the signal thread for as long as the report runs. Lock
// order: this lock before the log's.
std::mutex gReportMutex;
StopReport gStopReport;  // guarded by gReportMutex
// Written before the signal thread starts, read by it afterwards.
SignalExit gSignalExit = nullptr;

// SIGTERM always; SIGINT, SIGHUP and SIGQUIT unless the caller left them ignored. A blocked
// signal is never discarded, even with SIG_IGN as its action, so sigwait would take an ignored
// one all the same: such a signal must stay out of the set, and so unblocked and ignored.
sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  for (const int signal : {SIGINT, SIGHUP, SIGQUIT}) {
    if (!ignoredAtStart(signal)) sigaddset(&set, signal);
  }
  return set;
}

[[noreturn]] void endRun(int signal, const SignalAnnouncer& announce) {
  if (announce && !announce(signal)) {
    // Another ending runs and exits the process in its own time; this thread has no part in it.
    while (true) ::pause();
  }
  endRunningChildren();
  {
    std::lock_guard lock(gReportMutex);
    if (gStopReport) gStopReport();
  }
  if (gSignalExit != nullptr) gSignalExit(128 + signal);
  _exit(128 + signal);
}

struct SignalThread {
  sigset_t set;
  SignalAnnouncer announce;
};

void* runSignalThread(void* argument) {
  const auto* thread = static_cast<SignalThread*>(argument);
  int signal = 0;
  while (sigwait(&thread->set, &signal) != 0) {
  }
  // Later signals stay blocked and pending: the run is already ending.
  endRun(signal, thread->announce);
}

}  // namespace

void blockTerminationSignals() {
  // Blocked before any other thread exists, so every thread inherits the mask and only the
  // signal thread ever takes these signals.
  const sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void ignoreBrokenPipes() {
  // Only the disposition of this process: spawnProcess gives every child the default back.
  ::signal(SIGPIPE, SIG_IGN);
}

std::optional<Error> startSignalThread(SignalAnnouncer announce) {
  auto thread =
      std::make_unique<SignalThread>(SignalThread{terminationSignals(), std::move(announce)});
  pthread_t id{};
  if (const int error = pthread_create(&id, nullptr, runSignalThread, thread.get())) {
    pthread_sigmask(SIG_UNBLOCK, &thread->set, nullptr);
    return Error{"cannot start the signal thread: " + errorText(error)};
  }
  // The thread lives as long as the process and keeps its state: nothing to join or free.
  [[maybe_unused]] const SignalThread* const keptForLife = thread.release();
  pthread_detach(id);
  return std::nullopt;
}

void setStopReport(StopReport report) {
  std::lock_guard lock(gReportMutex);
  gStopReport = std::move(report);
}

void installSignalExit(SignalExit leave) { gSignalExit = leave; }

std::string signalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGQUIT:
      return "SIGQUIT";
    default:
      return "signal " + std::to_string(signal);
  }
}

}  // namespace dravel::platform
