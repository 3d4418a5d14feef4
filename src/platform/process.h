#pragma once

// Child processes: a program looked up on PATH, started with an argument vector and no shell,
// stdin from /dev/null, stdout and stderr on pipes of their own; reading those pipes; waiting
// for the child. Every running child is kept in a registry so that all of them can be sent a
// signal at once.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace dravel::platform {

// A file descriptor that closes itself; move-only. -1 holds nothing.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership and returns the descriptor.
  int release();
  // Closes the descriptor now (a failure to close is ignored).
  void reset();

 private:
  int fd_ = -1;
};

// A path found on PATH, or why none was.
struct ProgramLookup {
  std::string path;
  std::optional<Error> error;
};

// Looks `name` up in the directories of `searchPath` (PATH's syntax: ":"-separated, an empty
// entry is the current directory), in order, for an executable regular file. The first match
// decides: a match under a relative entry is an error, never a program to run; no match at
// all is an error too.
ProgramLookup findProgram(std::string_view name, std::string_view searchPath);
// findProgram with the PATH of the environment (an unset PATH finds nothing).
ProgramLookup findProgram(std::string_view name);

// How a child ended: its exit status, or the signal that killed it.
struct ExitStatus {
  bool signaled = false;
  int code = 0;  // the exit status, or the signal number when `signaled`
  bool success() const { return !signaled && code == 0; }
};

// "exit status N" or "killed by signal N".
std::string describeExit(const ExitStatus& status);

// A started child: its pid and the read ends of its stdout and stderr pipes.
struct Child {
  pid_t pid = -1;
  Fd stdoutPipe;
  Fd stderrPipe;
};

// A started child, or the first failure of: the stdout pipe, the stderr pipe, the start.
struct SpawnResult {
  Child child;
  std::optional<Error> error;
};

// Starts `program` (looked up with findProgram) with `arguments` after the program name,
// without a shell, with the program's environment and working directory. stdin is /dev/null;
// stdout and stderr go to pipes whose read ends the result holds (the write ends are closed
// here once the child has started); every other descriptor is closed in the child. The child
// starts in a process group of its own, with an empty signal mask, default handling of SIGTERM
// and SIGPIPE, and of those of SIGINT, SIGHUP and SIGQUIT that were not ignored at start
// (ignored ones stay ignored), and is in the registry until it is reaped by waitForChild. It
// gets SIGTERM as soon as dravel has gone, however it went, even by SIGKILL (the parent-death
// signal: once startSpawnerThread has run, every child is started by one thread that lives as
// long as the process; without it, the caller's thread starts the child, and only the main
// thread's children get the signal). While the job is stopped it waits before it starts anything
// (holdStartingChildren). `environmentChanges` ("NAME=value" entries) replace or add to the
// children's environment for this child alone. Fails when a pipe, the lookup or the start
// fails (the exec's error included), and with "the run is stopping" after
// stopStartingChildren.
SpawnResult spawnProcess(std::string_view program, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environmentChanges = {});

// Starts the thread that starts every child from now on (spawnProcess), so that each child
// gets SIGTERM once dravel has gone, whichever thread asked for it (the kernel sends that
// signal when the thread that started the child ends, and the workers' threads end while their
// children run on). Call it in main before the first child; true when the thread runs (also
// when it ran already), false when it cannot be started: then each child is started on the
// thread that asks for it.
bool startSpawnerThread();

// The outcome of one read: `count` bytes read; 0 bytes and no error is end of stream.
struct ReadResult {
  size_t count = 0;
  std::optional<Error> error;
};

// Reads at most as many bytes from `fd` as `buffer` holds, retrying on EINTR.
ReadResult readChunk(int fd, std::span<char> buffer);

// Everything read from a descriptor up to its end, or the failure that stopped the reading
// (with what was read before it).
struct ReadAllResult {
  std::string bytes;
  std::optional<Error> error;
};

// Reads `fd` to its end in chunks.
ReadAllResult readToEnd(int fd);
// Reads `fd` to its end in chunks and throws the bytes away; the failure that stopped it.
std::optional<Error> drainToEnd(int fd);

// How a waited-for child ended, or why waiting failed.
struct WaitResult {
  ExitStatus status;
  std::optional<Error> error;
};

// Waits for the child `pid` started by spawnProcess to end, reaps it and takes it out of the
// registry; retries on EINTR.
WaitResult waitForChild(pid_t pid);

// Waits for the child `pid` started by spawnProcess to end without reaping it: until
// waitForChild, its pid stays its own (a zombie) and may still be signalled. Retries on EINTR;
// the failure of the wait (no such child) otherwise.
std::optional<Error> waitForExit(pid_t pid);

// Sends `signal` (0: none) to every child started by spawnProcess that has not exited yet;
// returns how many there were. A pid is never signalled after it has been reaped, so it can
// never reach an unrelated process. Takes a lock: call it from a thread, never from a signal
// handler.
size_t signalRunningChildren(int signal);

// Sends `signal` to every process of the child `pid` (started by spawnProcess and not reaped
// yet, so that the pid is still the child's) and of what it started: the child's own process
// group and those of its children (childGroups).
void signalChildGroups(pid_t pid, int signal);

// signalChildGroups for every child in the registry that has not exited (the transfers, the
// shared connections' masters, the connection test): SIGSTOP stops them along with dravel,
// SIGCONT lets them go on.
void signalRunningChildGroups(int signal);

// Stops the job's children: SIGSTOP to every process group of every child in the registry that
// has not exited (childGroups), in passes 20 ms apart until a pass finds no group that the
// passes before it had not stopped yet (a child that forked its command just as a pass read the
// process table is stopped by the next one), at most 50 passes. Call holdStartingChildren first,
// so that no new child starts meanwhile.
void stopRunningChildGroups();

// While the job is stopped, from holdStartingChildren to resumeStartingChildren, spawnProcess
// starts nothing: it waits until the job goes on, or fails once the run is stopping
// (stopStartingChildren ends the wait).
void holdStartingChildren();
void resumeStartingChildren();

// How many children started by spawnProcess have not been reaped yet.
size_t runningChildren();

// From now on spawnProcess starts nothing and fails with "the run is stopping": once the run
// is being ended, no new child may slip in after the running ones were signalled.
void stopStartingChildren();

// Ends the run's children and every process they started: SIGTERM (and SIGCONT, for a stopped
// one) to every running child and to every process group of it (childGroups, remembered from
// round to round until a round finds one empty) until none of them runs, SIGKILL to those
// still running after a grace period of 5 s, and a wait of up to 1 s for those. A process that
// left the child's groups (setsid) is left alone. Returns once no child in the registry and no
// process of those groups runs, or the waits have run out. Call stopStartingChildren first, so
// that no child starts meanwhile.
void endRunningChildren();

}  // namespace dravel::platform
