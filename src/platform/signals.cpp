#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/dispositions.h"
#include "platform/process.h"
#include "platform/process_table.h"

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

// What the thread takes: the termination signals, and for job control SIGTSTP (unless the
// caller left it ignored) and SIGCONT.
sigset_t takenSignals() {
  sigset_t set = terminationSignals();
  if (!ignoredAtStart(SIGTSTP)) sigaddset(&set, SIGTSTP);
  sigaddset(&set, SIGCONT);
  return set;
}

// Ctrl-Z. The transfers run in process groups of their own, which the terminal's SIGTSTP does
// not reach: they are stopped first, then the whole process. SIGCONT (fg, bg) wakes the
// process whatever its mask, and then reaches this thread, which lets the transfers go on.
void stopWithTheTransfers() {
  // As the kernel does for a SIGTSTP left at its default: a job that no shell could continue
  // (an orphaned process group) is not stopped.
  if (groupIsOrphaned(::getpgrp(), listProcesses())) return;
  signalRunningTransfers(SIGSTOP);
  // Once more, a moment later: a child that forked its command just after the first pass
  // looked at the process table is stopped now, and can start nothing more.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  signalRunningTransfers(SIGSTOP);
  ::kill(::getpid(), SIGSTOP);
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
  while (true) {
    int signal = 0;
    if (sigwait(&thread->set, &signal) != 0) continue;
    if (signal == SIGTSTP) {
      stopWithTheTransfers();
    } else if (signal == SIGCONT) {
      signalRunningTransfers(SIGCONT);
    } else {
      // Later signals stay blocked and pending: the run is already ending.
      endRun(signal, thread->announce);
    }
  }
}

}  // namespace

void blockTerminationSignals() {
  // Blocked before any other thread exists, so every thread inherits the mask and only the
  // signal thread ever takes these signals.
  const sigset_t set = takenSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void ignoreBrokenPipes() {
  // Only the disposition of this process: spawnProcess gives every child the default back.
  ::signal(SIGPIPE, SIG_IGN);
}

std::optional<Error> startSignalThread(SignalAnnouncer announce) {
  auto thread = std::make_unique<SignalThread>(SignalThread{takenSignals(), std::move(announce)});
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
