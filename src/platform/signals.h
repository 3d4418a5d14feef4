#pragma once

// The run's signals, taken by one thread of their own (sigwait): SIGTERM, SIGINT, SIGHUP or SIGQUIT
// hands the run to its ending (installTerminationHandler). SIGINT, SIGHUP and SIGQUIT stay ignored
// when they were ignored at start (readStartDispositions). The same thread keeps job control
// working while the transfers run in process groups of their own: SIGTSTP (Ctrl-Z), SIGTTOU and
// SIGTTIN stop them and then dravel, SIGCONT (fg, bg) lets them go on. Also the process's stance on
// SIGPIPE.

#include <functional>
#include <optional>
#include <string>

#include "platform/error.h"

namespace dravel::platform {

// What ends the run on the first termination signal; runs on the signal thread, gets the
// signal number, and ends the process. It returns only when the run is already ending in
// another way: then the signal thread does nothing more, and that ending keeps its lines and
// its exit status.
using TerminationHandler = void (*)(int signal);

// Sets the termination handler; call it before startSignalThread. Without one, the first
// termination signal ends the process at once with 128 + the signal.
void installTerminationHandler(TerminationHandler handler);

// Blocks SIGTERM, SIGCONT, and those of SIGINT, SIGHUP, SIGQUIT and SIGTSTP that were not ignored
// at start, in the calling thread, and so in every thread started from it afterwards. Call it in
// main after readStartDispositions, before any other thread exists; a signal that arrives from then
// on waits until startSignalThread takes it.
void blockRunSignals();

// Makes a write to a pipe whose reader has gone fail with EPIPE instead of killing the
// process. Call it in main before any other thread exists. Children still start with the
// default action (spawnProcess resets it).
void ignoreBrokenPipes();

// Starts the thread that waits for the blocked signals (call blockRunSignals first; start it before
// the first child or thread, once what the termination handler reads is written). On SIGTSTP,
// SIGTTOU or SIGTTIN it lets the display finish what it writes (announceJobStop), holds new
// children (holdStartingChildren) and stops the running children (stopRunningChildGroups), then the
// process; once the job is continued (and on any SIGCONT) it continues the transfers, lets children
// start again and lets the display go on. SIGTTOU and SIGTTIN stay unblocked in the other threads,
// so that a write to the terminal from the background under `stty tostop` is still stopped by the
// kernel: a handler hands them to this thread, and holds the thread that got one until the stop is
// done; one taken once dravel is back in the foreground of its terminal stops nothing, as the
// kernel would not stop a job there. Those two are left alone when they were ignored at start. On
// the first termination signal: the termination handler; later ones stay blocked and pending.
// Children are started with an empty mask, so they get the signals as usual. Fails when the thread
// cannot be started; the signals are unblocked again then.
std::optional<Error> startSignalThread();

// What the display does around a stop of the job. `stopping` runs on the signal thread first
// thing, before the transfers and dravel stop: it queues nothing more and waits, for a bounded
// time, for what it queued to be written, so that no frame is cut by the stop.
// `continued` runs on SIGCONT, when the job goes on in the foreground or the background. Neither
// may wait for another thread without a bound.
struct JobStopHooks {
  std::function<void()> stopping;
  std::function<void()> continued;
};

// Sets the hooks from now on (empty functions: none). Setting waits while a hook runs, so
// what the old ones used may go once this returns.
void setJobStopHooks(JobStopHooks hooks);

// Runs the `stopping` hook, or the `continued` one; the signal thread calls them around a stop.
void announceJobStop();
void announceJobContinued();

// The name of a signal: "SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", otherwise "signal N".
std::string signalName(int signal);

}  // namespace dravel::platform
