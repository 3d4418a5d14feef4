#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "platform/process.h"

namespace dravel::platform {
namespace {

using std::chrono::milliseconds;

// How long the children get to end on SIGTERM before they are killed, and how long the kill
// itself is waited for. sshpass passes SIGTERM on to rsync and ends with it; SIGKILL would
// leave rsync behind, so it is only the last resort.
constexpr milliseconds kGrace{5000};
constexpr milliseconds kKillWait{1000};
constexpr milliseconds kPoll{10};

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// True once no child is left within `limit`; a child that a worker thread has not reaped
// yet but that has exited no longer counts.
bool waitForChildren(milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (runningChildren() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

[[noreturn]] void endRun(int signal, const SignalAnnouncer& announce) {
  if (announce) announce(signal);
  // No worker may start a child after this point; the rounds below still catch one that
  // exits slowly or ignores the first signal.
  stopStartingChildren();
  const auto deadline = std::chrono::steady_clock::now() + kGrace;
  while (signalRunningChildren(SIGTERM) > 0 || runningChildren() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      signalRunningChildren(SIGKILL);
      waitForChildren(kKillWait);
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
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

std::string signalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(signal);
  }
}

}  // namespace dravel::platform
