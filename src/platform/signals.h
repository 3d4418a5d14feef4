#pragma once

// Ending a run on SIGINT, SIGTERM or SIGHUP: the signals are taken by one thread of their own
// (sigwait), which ends every running child before the process exits with 128 + the signal.

#include <functional>
#include <optional>
#include <string>

#include "platform/error.h"

namespace dravel::platform {

// Called on the signal thread when the first signal arrives, before the children are ended;
// gets the signal number. It may log and then hold the log, but must not wait for other
// threads.
using SignalAnnouncer = std::function<void(int signal)>;

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, and so in every thread started
// from it afterwards. Call it first in main, before any other thread exists; a signal that
// arrives from then on waits until startSignalThread takes it.
void blockTerminationSignals();

// Starts the thread that waits for the blocked signals (call blockTerminationSignals first;
// start it before the first child or thread, once what the announcer reads is written). On the
// first signal: `announce`, then SIGTERM to every child started by spawnProcess (SIGKILL to
// those still running after a grace period), then _exit(128 + signal). Children are started
// with an empty mask, so they get the signals as usual. Fails when the thread cannot be
// started; the signals are unblocked again then.
std::optional<Error> startSignalThread(SignalAnnouncer announce);

// The name of a signal: "SIGINT", "SIGTERM", "SIGHUP", otherwise "signal N".
std::string signalName(int signal);

}  // namespace dravel::platform
