#include "platform/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "platform/dispositions.h"
#include "platform/environment.h"
#include "platform/process_table.h"

extern char** environ;

namespace dravel::platform {
namespace {

// The buffer of the readers that take a pipe to its end; its size changes only the number of
// reads.
constexpr size_t kPipeBuffer = 1024;

using std::chrono::milliseconds;

// How long the children get to end on SIGTERM before they are killed, and how long the kill
// itself is waited for. SIGKILL would leave an rsync behind its sshpass, so it is only the last
// resort.
constexpr milliseconds kGrace{5000};
constexpr milliseconds kKillWait{1000};
constexpr milliseconds kPoll{10};

// The passes that stop the transfers with the job: a moment apart, so that a process forked
// just as one pass read the process table shows in the next; at most this many (one second).
constexpr milliseconds kStopPassPause{20};
constexpr int kStopPasses = 50;

// Children started and not yet reaped. spawnProcess holds the lock across the start, so a
// signal sent to "every running child" cannot miss one that is being started at that moment.
std::mutex gRegistryMutex;
std::set<pid_t> gRunning;  // guarded by gRegistryMutex
bool gStopping = false;    // guarded by gRegistryMutex
// True while the job is stopped: a spawn waits on gStartsResumed until it goes on or the run
// stops.
bool gStartsHeld = false;  // guarded by gRegistryMutex
std::condition_variable gStartsResumed;

struct Pipe {
  Fd readEnd;
  Fd writeEnd;
};

// Moves `fd` above the standard descriptors when it landed on one (dravel started with stdin,
// stdout or stderr closed): the child's dup2 onto 0, 1 and 2 must never meet its own source.
std::optional<Error> keepAboveStdio(Fd& fd) {
  if (fd.get() > STDERR_FILENO) return std::nullopt;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return Error{"cannot make a pipe: " + errorText(errno)};
  fd = Fd(moved);
  return std::nullopt;
}

// O_CLOEXEC from the start: another thread may start a child at this very moment, and a
// write end leaked into it would keep this pipe from ever reaching its end.
std::optional<Error> makePipe(Pipe& pipe) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Error{"cannot make a pipe: " + errorText(errno)};
  pipe.readEnd = Fd(ends[0]);
  pipe.writeEnd = Fd(ends[1]);
  if (auto error = keepAboveStdio(pipe.readEnd)) return error;
  return keepAboveStdio(pipe.writeEnd);
}

bool isExecutableFile(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// True when the child `pid`, not yet reaped, has ended.
bool hasExitedUnreaped(pid_t pid) {
  siginfo_t info{};
  const int probed = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  return probed == 0 && info.si_pid == pid;
}

// The one place where waiting for a child is retried after a signal.
int waitExited(pid_t pid, int flags, siginfo_t& info) {
  while (true) {
    info = {};
    const int result = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | flags);
    if (result == 0 || errno != EINTR) return result;
  }
}

// What a child is started with, all of it built before the start: the child itself makes raw
// system calls only.
struct ChildStart {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdoutFd = -1;
  int stderrFd = -1;
  // The signals the child gets at their defaults, whatever dravel does with them: those it
  // must take as any program does, and every one that dravel catches, whose handler must never
  // run in the child (it shares dravel's memory until the exec).
  std::array<int, 64> defaults{};
  size_t defaultCount = 0;
  // The terminal's stop signals, and the wait of none (a zero timeout) for rt_sigtimedwait.
  sigset_t terminalStops{};
  timespec noWait{};
};

// A started child's pid, or why it could not be started.
struct StartOutcome {
  pid_t pid = -1;
  std::optional<Error> error;
};

// What the child's side of the start reads: its start, where it reports a failure, the pid of
// dravel, and whether it takes the parent-death signal.
struct ChildSide {
  const ChildStart* start = nullptr;
  int reportFd = -1;
  pid_t parent = 0;
  bool lifeline = false;
};

// The kernel's own forms for rt_sigaction and rt_sigprocmask: an action of all zeros is the
// default one with no flags and an empty mask, in every architecture's layout; a mask of all
// zeros is the empty one.
constexpr size_t kWordBits = 8 * sizeof(unsigned long);
constexpr size_t kKernelSigsetSize =
    sizeof(unsigned long) * ((NSIG - 1 + kWordBits - 1) / kWordBits);
const std::array<unsigned char, 64> kDefaultAction{};
const std::array<unsigned char, 16> kEmptyMask{};
static_assert(kKernelSigsetSize <= 16);

// ThreadSanitizer takes every clone for a fork and sets its own state up again in the child,
// which in a child that shares the memory breaks the parent's: under it, children are forked.
#if defined(__SANITIZE_THREAD__)
constexpr bool kCopyTheMemory = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kCopyTheMemory = true;
#else
constexpr bool kCopyTheMemory = false;
#endif
#else
constexpr bool kCopyTheMemory = false;
#endif

// The child's stack, from the start to the exec; used by one start at a time, since every start
// runs while gRegistryMutex is held.
[[maybe_unused]] alignas(64) std::array<unsigned char, size_t{64} * 1024> gChildStack;

// Hands `error` (an errno value) to dravel through `reportFd` and ends the child.
[[noreturn]] __attribute__((no_sanitize("address", "thread"))) void failChild(int reportFd,
                                                                              int error) {
  ::syscall(SYS_write, reportFd, &error, sizeof error);
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// The child's side, from the start to the exec. It runs in dravel's memory (CLONE_VM) while the
// starting thread waits (CLONE_VFORK), so it makes raw system calls only: no library code runs
// here (no lock, no allocator, no sanitizer's interceptor), and it writes nothing but its own
// stack and the report pipe. Every signal stays blocked (the starting thread blocked them all)
// until just before the exec, by which time every signal that dravel catches is back at its
// default and the terminal's stops that came meanwhile are dropped: no handler of dravel's runs
// here, and the child never stops before its program runs.
__attribute__((no_sanitize("address", "thread"))) int runChild(void* argument) {
  const ChildSide& side = *static_cast<const ChildSide*>(argument);
  const ChildStart& start = *side.start;
  for (size_t index = 0; index < start.defaultCount; ++index) {
    if (::syscall(SYS_rt_sigaction, start.defaults[index], kDefaultAction.data(), nullptr,
                  kKernelSigsetSize) != 0) {
      failChild(side.reportFd, errno);
    }
  }
  // A process group of its own: what the child starts in it can be ended with it, and a
  // Ctrl-C or Ctrl-Z at the terminal reaches dravel alone, which then ends or stops the
  // transfers itself.
  if (::syscall(SYS_setpgid, 0, 0) != 0) failChild(side.reportFd, errno);
  if (side.lifeline) {
    // SIGTERM once dravel has gone, however it went (SIGKILL too): it ends sshpass with its
    // command, and rsync. The kernel sends it when the starting thread ends, and that thread
    // lives as long as dravel.
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) != 0) {
      failChild(side.reportFd, errno);
    }
    // dravel went before the line above took effect: nothing will be sent, so the child goes.
    if (::syscall(SYS_getppid) != side.parent) ::syscall(SYS_exit_group, 127);
  }
  // The pipes' write ends lie above stderr (keepAboveStdio): neither meets its own source.
  if (::syscall(SYS_dup3, start.stdoutFd, STDOUT_FILENO, 0) < 0 ||
      ::syscall(SYS_dup3, start.stderrFd, STDERR_FILENO, 0) < 0) {
    failChild(side.reportFd, errno);
  }
  const long input = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY);
  if (input < 0) failChild(side.reportFd, errno);
  if (input != STDIN_FILENO) {
    if (::syscall(SYS_dup3, input, STDIN_FILENO, 0) < 0) failChild(side.reportFd, errno);
    ::syscall(SYS_close, input);
  }
  // Every descriptor above stderr closes on exec: dravel's own all do, and this catches any the
  // process inherited. One at a time on kernels without CLOSE_RANGE_CLOEXEC (before 5.11).
  if (::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    rlimit64 limit{};
    const long end = ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit) == 0 &&
                             limit.rlim_cur != RLIM_INFINITY
                         ? static_cast<long>(limit.rlim_cur)
                         : 65536;
    for (long fd = STDERR_FILENO + 1; fd < end; ++fd) {
      ::syscall(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
    }
  }
  // A Ctrl-Z that reached dravel's group before the child left it waits here, blocked: it would
  // stop the child before its exec, with the starting thread waiting for that exec under the
  // registry's lock, and the job's stop waiting for that lock. It is dravel's to act on (it
  // stops the child's group with the rest), so the child drops it.
  while (::syscall(SYS_rt_sigtimedwait, &start.terminalStops, nullptr, &start.noWait,
                   kKernelSigsetSize) > 0) {
  }
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, kEmptyMask.data(), nullptr, kKernelSigsetSize);
  ::syscall(SYS_execve, start.path, start.argv, start.envp);
  failChild(side.reportFd, errno);
}

// Starts `start` from the calling thread, which waits until the child has run its program (or
// failed to); with `lifeline`, the child gets SIGTERM when that thread ends. The pid, or the
// error of the step that failed (the exec's among them: a close-on-exec pipe carries it back).
// Called with gRegistryMutex held (the child's stack is one for all).
StartOutcome startChild(const ChildStart& start, bool lifeline) {
  StartOutcome outcome;
  Pipe report;
  if (auto error = makePipe(report)) {
    outcome.error = Error{"cannot start " + std::string(start.path) + ": " + error->text};
    return outcome;
  }
  ChildSide side{&start, report.writeEnd.get(), ::getpid(), lifeline};
  sigset_t all;
  sigfillset(&all);
  sigset_t previous;
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = -1;
  if constexpr (kCopyTheMemory) {
    pid = ::fork();
    if (pid == 0) runChild(&side);
  } else {
    // Sharing the memory, without copying it as fork would: the cost of a start does not grow
    // with dravel's memory.
    pid = ::clone(runChild, gChildStack.data() + gChildStack.size(),
                  CLONE_VM | CLONE_VFORK | SIGCHLD, &side);
  }
  const int cloneError = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) {
    outcome.error = Error{"cannot start " + std::string(start.path) + ": " + errorText(cloneError)};
    return outcome;
  }
  report.writeEnd.reset();
  int childError = 0;
  ssize_t got = 0;
  do {
    // Held under the registry's lock by design (a signal to every child must not miss one that
    // is starting): the pipe ends at the child's exec, or carries its error at once.
    // NOLINTNEXTLINE(clang-analyzer-unix.BlockInCriticalSection)
    got = ::read(report.readEnd.get(), &childError, sizeof childError);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof childError)) {
    // It never ran the program and has ended: reaped here, it never enters the registry.
    siginfo_t info;
    waitExited(pid, 0, info);
    outcome.error = Error{"cannot start " + std::string(start.path) + ": " + errorText(childError)};
    return outcome;
  }
  outcome.pid = pid;
  return outcome;
}

// The thread that starts every child, for as long as the process lives. Linux sends a child its
// parent-death signal when the thread that started it ends: started by the workers and the
// connections' openers, which end while their children run on, the children would get it far
// too early, so they are started here. One request at a time: the caller holds gRegistryMutex.
class Spawner {
 public:
  // Starts the thread, with every signal blocked in it (the children start from that mask);
  // false when it cannot be started.
  bool start() {
    sigset_t all;
    sigfillset(&all);
    sigset_t previous;
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t id{};
    const int error = pthread_create(&id, nullptr, &Spawner::run, this);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (error != 0) return false;
    pthread_detach(id);
    return true;
  }

  // Starts `start` on the spawner thread and waits for the outcome.
  StartOutcome spawn(const ChildStart& start) {
    std::unique_lock lock(mutex_);
    request_ = &start;
    requested_.notify_one();
    answered_.wait(lock, [this] { return answer_.has_value(); });
    StartOutcome outcome;
    if (answer_) outcome = std::move(*answer_);
    answer_.reset();
    return outcome;
  }

 private:
  static void* run(void* self) { static_cast<Spawner*>(self)->serve(); }

  [[noreturn]] void serve() {
    std::unique_lock lock(mutex_);
    while (true) {
      requested_.wait(lock, [this] { return request_ != nullptr; });
      const ChildStart* start = std::exchange(request_, nullptr);
      lock.unlock();
      StartOutcome outcome = startChild(*start, true);
      lock.lock();
      answer_ = std::move(outcome);
      answered_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable requested_;
  std::condition_variable answered_;
  const ChildStart* request_ = nullptr;  // guarded by mutex_
  std::optional<StartOutcome> answer_;   // guarded by mutex_
};

// The spawner, once startSpawnerThread has started it, and the process it was started in: a
// process forked from this one without an exec (a test's) has no spawner thread.
Spawner* gSpawner = nullptr;  // guarded by gRegistryMutex
pid_t gSpawnerProcess = 0;    // guarded by gRegistryMutex

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int Fd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::reset() {
  // Not retried on EINTR: on Linux the descriptor is gone either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

ProgramLookup findProgram(std::string_view name, std::string_view searchPath) {
  size_t begin = 0;
  while (begin <= searchPath.size()) {
    size_t end = searchPath.find(':', begin);
    if (end == std::string_view::npos) end = searchPath.size();
    const std::string_view dir = searchPath.substr(begin, end - begin);
    const std::string candidate =
        (dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(name);
    if (isExecutableFile(candidate)) {
      if (!dir.starts_with('/')) {
        return {{},
                Error{"\"" + std::string(name) + "\" was found only relative to the current " +
                      "directory (" + candidate + "), and is not run"}};
      }
      return {candidate, std::nullopt};
    }
    begin = end + 1;
  }
  return {{}, Error{"\"" + std::string(name) + "\" was not found in PATH"}};
}

ProgramLookup findProgram(std::string_view name) {
  const char* searchPath = std::getenv("PATH");
  if (searchPath == nullptr) {
    return {{}, Error{"\"" + std::string(name) + "\" was not found: PATH is not set"}};
  }
  return findProgram(name, searchPath);
}

std::string describeExit(const ExitStatus& status) {
  return (status.signaled ? "killed by signal " : "exit status ") + std::to_string(status.code);
}

namespace {

// The children's environment with `changes` ("NAME=value") in place of the entries of those
// names; the strings live in `storage`.
std::vector<char*> changedEnvironment(const std::vector<std::string>& changes,
                                      std::vector<std::string>& storage) {
  storage = changes;
  std::vector<char*> entries;
  for (char* const* entry = childEnvironment(); *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const bool replaced =
        std::any_of(changes.begin(), changes.end(), [&](const std::string& change) {
          const size_t equals = change.find('=');
          return equals != std::string::npos &&
                 text.starts_with(std::string_view(change).substr(0, equals + 1));
        });
    if (!replaced) entries.push_back(*entry);
  }
  for (std::string& change : storage) entries.push_back(change.data());
  entries.push_back(nullptr);
  return entries;
}

}  // namespace

SpawnResult spawnProcess(std::string_view program, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environmentChanges) {
  SpawnResult result;
  Pipe stdoutPipe;
  if (auto error = makePipe(stdoutPipe)) {
    result.error = error;
    return result;
  }
  Pipe stderrPipe;
  if (auto error = makePipe(stderrPipe)) {
    result.error = error;
    return result;
  }
  ProgramLookup lookup = findProgram(program);
  if (lookup.error) {
    result.error = lookup.error;
    return result;
  }

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(lookup.path.data());
  std::vector<std::string> argumentCopies = arguments;
  for (std::string& argument : argumentCopies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> changeStorage;
  const std::vector<char*> changed = environmentChanges.empty()
                                         ? std::vector<char*>{}
                                         : changedEnvironment(environmentChanges, changeStorage);
  ChildStart start;
  start.path = lookup.path.c_str();
  start.argv = argv.data();
  start.envp = changed.empty() ? childEnvironment() : changed.data();
  start.stdoutFd = stdoutPipe.writeEnd.get();
  start.stderrFd = stderrPipe.writeEnd.get();
  // dravel may block or catch these in its own threads; the child must start clean. A
  // signal that dravel's caller ignored (nohup's SIGHUP) stays ignored in the child too;
  // SIGTERM, which ends a transfer, and SIGPIPE always get their defaults.
  for (const int signal : {SIGTERM, SIGPIPE, SIGINT, SIGHUP, SIGQUIT}) {
    if (signal == SIGTERM || signal == SIGPIPE || !ignoredAtStart(signal)) {
      start.defaults[start.defaultCount++] = signal;
    }
  }
  for (int signal = 1; signal < NSIG && start.defaultCount < start.defaults.size(); ++signal) {
    struct sigaction action {};
    if (signal == SIGKILL || signal == SIGSTOP || ::sigaction(signal, nullptr, &action) != 0) {
      continue;
    }
    const bool caught = (action.sa_flags & SA_SIGINFO) != 0 ||
                        (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN);
    if (caught) start.defaults[start.defaultCount++] = signal;
  }
  sigemptyset(&start.terminalStops);
  for (const int signal : {SIGTSTP, SIGTTIN, SIGTTOU}) sigaddset(&start.terminalStops, signal);

  {
    std::unique_lock lock(gRegistryMutex);
    // A stopped job starts nothing until it goes on; an ending lets the wait go at once.
    gStartsResumed.wait(lock, [] { return gStopping || !gStartsHeld; });
    if (gStopping) {
      result.error = Error{"the run is stopping"};
      return result;
    }
    // Without the spawner thread, the main thread's children keep the lifeline: that thread
    // ends only with the process.
    StartOutcome started = gSpawner != nullptr && gSpawnerProcess == ::getpid()
                               ? gSpawner->spawn(start)
                               : startChild(start, ::gettid() == ::getpid());
    if (started.error) {
      result.error = started.error;
      return result;
    }
    gRunning.insert(started.pid);
    result.child.pid = started.pid;
  }
  // Only the child may hold the write ends now, so each pipe ends when the child closes it.
  stdoutPipe.writeEnd.reset();
  stderrPipe.writeEnd.reset();
  result.child.stdoutPipe = std::move(stdoutPipe.readEnd);
  result.child.stderrPipe = std::move(stderrPipe.readEnd);
  return result;
}

bool startSpawnerThread() {
  std::lock_guard lock(gRegistryMutex);
  if (gSpawner != nullptr && gSpawnerProcess == ::getpid()) return true;
  auto spawner = std::make_unique<Spawner>();
  if (!spawner->start()) return false;
  // Never freed: its thread serves to the end of the process.
  gSpawner = spawner.release();
  gSpawnerProcess = ::getpid();
  return true;
}

ReadResult readChunk(int fd, std::span<char> buffer) {
  while (true) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got >= 0) return {static_cast<size_t>(got), std::nullopt};
    if (errno != EINTR) return {0, Error{"cannot read a pipe: " + errorText(errno)}};
  }
}

ReadAllResult readToEnd(int fd) {
  ReadAllResult result;
  char buffer[kPipeBuffer];
  while (true) {
    const ReadResult chunk = readChunk(fd, buffer);
    if (chunk.error) {
      result.error = chunk.error;
      return result;
    }
    if (chunk.count == 0) return result;
    result.bytes.append(buffer, chunk.count);
  }
}

std::optional<Error> drainToEnd(int fd) {
  char buffer[kPipeBuffer];
  while (true) {
    const ReadResult chunk = readChunk(fd, buffer);
    if (chunk.error) return chunk.error;
    if (chunk.count == 0) return std::nullopt;
  }
}

WaitResult waitForChild(pid_t pid) {
  WaitResult result;
  siginfo_t info;
  // First wait without reaping: while the child is a zombie its pid cannot be reused, so it
  // can leave the registry before it is reaped and no signal can reach a stranger.
  if (waitExited(pid, WNOWAIT, info) != 0) {
    result.error =
        Error{"cannot wait for process " + std::to_string(pid) + ": " + errorText(errno)};
    return result;
  }
  {
    std::lock_guard lock(gRegistryMutex);
    gRunning.erase(pid);
  }
  waitExited(pid, 0, info);
  if (info.si_code == CLD_EXITED) {
    result.status = {false, info.si_status};
  } else {
    result.status = {true, info.si_status};
  }
  return result;
}

std::optional<Error> waitForExit(pid_t pid) {
  siginfo_t info;
  if (waitExited(pid, WNOWAIT, info) == 0) return std::nullopt;
  return Error{"cannot wait for process " + std::to_string(pid) + ": " + errorText(errno)};
}

size_t signalRunningChildren(int signal) {
  std::lock_guard lock(gRegistryMutex);
  size_t living = 0;
  for (const pid_t pid : gRunning) {
    // An exited child is left for its worker to reap: the thread that ends the run may be the
    // very one that would reap it. Safe while the lock is held: a pid leaves the registry
    // before it is reaped.
    if (hasExitedUnreaped(pid)) continue;
    if (signal == 0 || ::kill(pid, signal) == 0) ++living;
  }
  return living;
}

void signalChildGroups(pid_t pid, int signal) {
  for (const pid_t group : childGroups(pid, listProcesses())) ::kill(-group, signal);
}

void signalRunningChildGroups(int signal) {
  const std::vector<ProcessEntry> table = listProcesses();
  std::lock_guard lock(gRegistryMutex);
  for (const pid_t pid : gRunning) {
    if (hasExitedUnreaped(pid)) continue;
    for (const pid_t group : childGroups(pid, table)) ::kill(-group, signal);
  }
}

size_t runningChildren() {
  std::lock_guard lock(gRegistryMutex);
  return gRunning.size();
}

void stopStartingChildren() {
  {
    std::lock_guard lock(gRegistryMutex);
    gStopping = true;
  }
  gStartsResumed.notify_all();
}

void holdStartingChildren() {
  std::lock_guard lock(gRegistryMutex);
  gStartsHeld = true;
}

void resumeStartingChildren() {
  {
    std::lock_guard lock(gRegistryMutex);
    gStartsHeld = false;
  }
  gStartsResumed.notify_all();
}

void stopRunningChildGroups() {
  std::set<pid_t> stopped;
  for (int pass = 0; pass < kStopPasses; ++pass) {
    if (pass > 0) std::this_thread::sleep_for(kStopPassPause);
    const std::vector<ProcessEntry> table = listProcesses();
    bool newGroup = false;
    std::lock_guard lock(gRegistryMutex);
    for (const pid_t pid : gRunning) {
      if (hasExitedUnreaped(pid)) continue;
      for (const pid_t group : childGroups(pid, table)) {
        // Again to a group stopped before: what joined it since is stopped too.
        ::kill(-group, SIGSTOP);
        newGroup = stopped.insert(group).second || newGroup;
      }
    }
    if (!newGroup) return;
  }
}

void endRunningChildren() {
  // Every process group of a transfer seen in any round: rsync's own processes (a local
  // copy's receiver) may outlive the child that started them, and must be gone before the
  // process exits.
  std::set<pid_t> groups;
  const auto deadline = std::chrono::steady_clock::now() + kGrace;
  std::optional<std::chrono::steady_clock::time_point> killDeadline;
  while (true) {
    const std::vector<ProcessEntry> table = listProcesses();
    size_t living = 0;
    {
      std::lock_guard lock(gRegistryMutex);
      for (const pid_t pid : gRunning) {
        // An unreaped pid is still the child's, and so is the group it leads.
        for (const pid_t group : childGroups(pid, table)) groups.insert(group);
        if (!hasExitedUnreaped(pid)) ++living;
      }
    }
    // A group seen empty is dropped for good: once it has emptied, its number may be given
    // to a new process that is none of the run's.
    std::erase_if(groups, [&](pid_t group) { return !groupHasLivingMember(group, table); });
    const std::vector<pid_t> livingGroups(groups.begin(), groups.end());
    if (living == 0 && livingGroups.empty()) return;
    const auto now = std::chrono::steady_clock::now();
    if (killDeadline) {
      if (now >= *killDeadline) return;
    } else if (now >= deadline) {
      // SIGKILL would leave an rsync behind its sshpass: its group gets it as well.
      for (const pid_t group : livingGroups) ::kill(-group, SIGKILL);
      signalRunningChildren(SIGKILL);
      killDeadline = now + kKillWait;
    } else {
      // SIGCONT after SIGTERM: a transfer stopped with the job (Ctrl-Z) takes SIGTERM only
      // once it runs again.
      for (const pid_t group : livingGroups) {
        ::kill(-group, SIGTERM);
        ::kill(-group, SIGCONT);
      }
      signalRunningChildren(SIGTERM);
    }
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace dravel::platform
