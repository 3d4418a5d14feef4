#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/dispositions.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "platform/terminal.h"

namespace dravel::platform {
namespace {

// Written before the signal thread starts, read by it afterwards.
TerminationHandler gTerminationHandler = nullptr;

// Guards the job-stop hooks; held while one runs. Lock order: before the display's locks.
std::mutex gHooksMutex;
JobStopHooks gHooks;  // guarded by gHooksMutex

// The stops the terminal asks for besides Ctrl-Z: a write (under `stty tostop`) or a read from
// the background. Decided once in startSignalThread: true for those not ignored then, which the
// signal thread takes.
constexpr int kTerminalStops[] = {SIGTTOU, SIGTTIN};
bool gTerminalStopTaken[2] = {false, false};  // written before the signal thread starts

// The signal thread, for the handler that hands it the terminal's stops, and the number of
// stops it has dealt with (stopped and been continued, or left alone), which that handler
// waits on. Lock-free, so that a handler may read them.
std::atomic<pthread_t> gSignalThread{};
std::atomic<unsigned> gStopsDealtWith{0};
static_assert(std::atomic<pthread_t>::is_always_lock_free);
static_assert(std::atomic<unsigned>::is_always_lock_free);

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

// What every thread blocks: the termination signals, and for job control SIGTSTP (unless the
// caller left it ignored) and SIGCONT.
sigset_t blockedSignals() {
  sigset_t set = terminationSignals();
  if (!ignoredAtStart(SIGTSTP)) sigaddset(&set, SIGTSTP);
  sigaddset(&set, SIGCONT);
  return set;
}

// The terminal's stops that the signal thread takes; only it blocks them.
sigset_t terminalStops() {
  sigset_t set;
  sigemptyset(&set);
  for (size_t index = 0; index < std::size(kTerminalStops); ++index) {
    if (gTerminalStopTaken[index]) sigaddset(&set, kTerminalStops[index]);
  }
  return set;
}

// What the signal thread takes.
sigset_t takenSignals() {
  sigset_t set = blockedSignals();
  const sigset_t stops = terminalStops();
  sigorset(&set, &set, &stops);
  return set;
}

// SIGTTOU or SIGTTIN in any thread but the signal thread. The kernel checks the writing thread's
// own mask and action: a write to the terminal from the background under `stty tostop` is
// stopped only while SIGTTOU is neither blocked nor ignored there, so the signal cannot simply
// be blocked everywhere and taken with the others. Left at its default it would stop dravel
// alone, with the transfers going on. So it is handed to the signal thread, which stops the
// whole job, and this thread waits until that is done: a writer left to go on would retry its
// write at once and only raise the signal again and again meanwhile. The wait has a bound, for
// a signal thread that is busy ending the run, or whose stop waits for a lock that the thread
// interrupted here holds (the display's, while it queued a line).
extern "C" void handToSignalThread(int signal) {
  const int savedErrno = errno;
  const unsigned before = gStopsDealtWith.load();
  pthread_kill(gSignalThread.load(), signal);
  timespec step{0, 2'000'000};
  for (int waited = 0; waited < 500 && gStopsDealtWith.load() == before; ++waited) {
    ::nanosleep(&step, nullptr);
  }
  errno = savedErrno;
}

// Lets the transfers go on, new ones start, and the display draw again: the job has been
// continued.
void continueWithTheTransfers() {
  signalRunningChildGroups(SIGCONT);
  resumeStartingChildren();
  announceJobContinued();
}

// Ctrl-Z. The transfers run in process groups of their own, which the terminal's SIGTSTP does
// not reach: they are stopped first, then the whole process. SIGCONT (fg, bg) wakes the
// process whatever its mask, and this thread then lets the transfers go on.
void stopWithTheTransfers() {
  // As the kernel does for a SIGTSTP left at its default: a job that no shell could continue
  // (an orphaned process group) is not stopped.
  if (groupIsOrphaned(::getpgrp(), listProcesses())) return;
  // The display first, as close to the key as can be: a frame drawn after the terminal has
  // echoed ^Z would stand below it, and one cut by the stop would leave half a line for the
  // shell to write after. It waits (bounded) for what is queued to be written.
  announceJobStop();
  // No transfer starts from here until the job goes on (a spawn waits), and the passes go on
  // until one finds no process group it had not stopped: a child that forked its command just
  // as a pass looked at the process table is stopped by the next one.
  holdStartingChildren();
  stopRunningChildGroups();
  // Raised on this thread, so that it stops before it runs another instruction, and returns
  // only once the job has been continued. Its going on is the continue: the kernel throws the
  // SIGCONT that woke it away when any stop signal comes before sigwait takes it (a SIGTTOU
  // that another thread handed on late), and the transfers would then stay stopped for good.
  // A SIGCONT taken later finds them going already.
  ::raise(SIGSTOP);
  continueWithTheTransfers();
}

// True when dravel runs in the foreground of its terminal (the first of stdin, stdout and
// stderr that is one). A terminal's stop raised in the background may reach the signal thread
// only after `fg`, from a second thread that took it while the first stop was under way: the
// kernel would not stop a job in the foreground for it, and neither does dravel.
bool backInTheForeground() {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (isTerminal(fd)) return inForeground(fd);
  }
  return false;
}

[[noreturn]] void endRun(int signal) {
  if (gTerminationHandler == nullptr) ::_exit(128 + signal);
  gTerminationHandler(signal);
  // Another ending runs and exits the process in its own time; this thread has no part in it.
  while (true) ::pause();
}

struct SignalThread {
  sigset_t set;
};

void* runSignalThread(void* argument) {
  const auto* thread = static_cast<SignalThread*>(argument);
  while (true) {
    int signal = 0;
    if (sigwait(&thread->set, &signal) != 0) continue;
    if (signal == SIGTSTP || signal == SIGTTOU || signal == SIGTTIN) {
      if (signal == SIGTSTP || !backInTheForeground()) stopWithTheTransfers();
      ++gStopsDealtWith;
    } else if (signal == SIGCONT) {
      // Also after a stop that this thread did not make (`kill -STOP` from outside).
      continueWithTheTransfers();
    } else {
      // Later signals stay blocked and pending: the run is already ending.
      endRun(signal);
    }
  }
}

}  // namespace

void blockRunSignals() {
  // Blocked before any other thread exists, so every thread inherits the mask and only the
  // signal thread ever takes these signals.
  const sigset_t set = blockedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void ignoreBrokenPipes() {
  // Only the disposition of this process: spawnProcess gives every child the default back.
  ::signal(SIGPIPE, SIG_IGN);
}

void installTerminationHandler(TerminationHandler handler) { gTerminationHandler = handler; }

std::optional<Error> startSignalThread() {
  for (size_t index = 0; index < std::size(kTerminalStops); ++index) {
    struct sigaction action {};
    gTerminalStopTaken[index] =
        ::sigaction(kTerminalStops[index], nullptr, &action) == 0 && action.sa_handler != SIG_IGN;
  }
  auto thread = std::make_unique<SignalThread>(SignalThread{takenSignals()});
  // The thread starts with the terminal's stops blocked too (it inherits this thread's mask for
  // the moment), before the handler can hand one to it; this thread unblocks them again.
  const sigset_t stops = terminalStops();
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  pthread_t id{};
  const int error = pthread_create(&id, nullptr, runSignalThread, thread.get());
  pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
  if (error != 0) {
    const sigset_t blocked = blockedSignals();
    pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
    return Error{"cannot start the signal thread: " + errorText(error)};
  }
  gSignalThread = id;
  struct sigaction handing {};
  handing.sa_handler = handToSignalThread;
  // Restarted: the calls the handler interrupts go on as if nothing had happened.
  handing.sa_flags = SA_RESTART;
  sigfillset(&handing.sa_mask);
  for (size_t index = 0; index < std::size(kTerminalStops); ++index) {
    if (gTerminalStopTaken[index]) ::sigaction(kTerminalStops[index], &handing, nullptr);
  }
  // The thread lives as long as the process and keeps its state: nothing to join or free.
  [[maybe_unused]] const SignalThread* const keptForLife = thread.release();
  pthread_detach(id);
  return std::nullopt;
}

void setJobStopHooks(JobStopHooks hooks) {
  std::lock_guard lock(gHooksMutex);
  gHooks = std::move(hooks);
}

void announceJobStop() {
  std::lock_guard lock(gHooksMutex);
  if (gHooks.stopping) gHooks.stopping();
}

void announceJobContinued() {
  std::lock_guard lock(gHooksMutex);
  if (gHooks.continued) gHooks.continued();
}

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
