#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/dispositions.h"
#include "platform/environment.h"
#include "platform/process_table.h"
#include "platform/scratch_folder.h"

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

// Children started and not yet reaped. spawnProcess holds the lock across posix_spawn, so a
// signal sent to "every running child" cannot miss one that is being started at that moment.
std::mutex gRegistryMutex;
std::set<pid_t> gRunning;  // guarded by gRegistryMutex
bool gStopping = false;    // guarded by gRegistryMutex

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

class SpawnSetup {
 public:
  SpawnSetup() {
    actionsOk_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attributesOk_ = ::posix_spawnattr_init(&attributes_) == 0;
  }
  ~SpawnSetup() {
    if (actionsOk_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attributesOk_) ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0, or the error number of the first step that failed.
  int prepare(int stdoutFd, int stderrFd) {
    if (!actionsOk_ || !attributesOk_) return ENOMEM;
    if (int error =
            ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) {
      return error;
    }
    if (int error = ::posix_spawn_file_actions_adddup2(&actions_, stdoutFd, STDOUT_FILENO)) {
      return error;
    }
    if (int error = ::posix_spawn_file_actions_adddup2(&actions_, stderrFd, STDERR_FILENO)) {
      return error;
    }
    // Our own descriptors are all close-on-exec; this also closes any the process inherited.
    if (int error = ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1)) {
      return error;
    }
    // dravel may block or catch these in its own threads; the child must start clean. A
    // signal that dravel's caller ignored (nohup's SIGHUP) stays ignored in the child too;
    // SIGTERM, which ends a transfer, and SIGPIPE always get their defaults.
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    for (const int signal : {SIGINT, SIGHUP, SIGQUIT}) {
      if (!ignoredAtStart(signal)) sigaddset(&defaults, signal);
    }
    if (int error = ::posix_spawnattr_setsigmask(&attributes_, &empty)) return error;
    if (int error = ::posix_spawnattr_setsigdefault(&attributes_, &defaults)) return error;
    // A process group of its own: what the child starts in it can be ended with it, and a
    // Ctrl-C or Ctrl-Z at the terminal reaches dravel alone, which then ends or stops the
    // transfers itself.
    if (int error = ::posix_spawnattr_setpgroup(&attributes_, 0)) return error;
    return ::posix_spawnattr_setflags(
        &attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool actionsOk_ = false;
  bool attributesOk_ = false;
};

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

  SpawnSetup setup;
  if (int error = setup.prepare(stdoutPipe.writeEnd.get(), stderrPipe.writeEnd.get())) {
    result.error = Error{"cannot start " + lookup.path + ": " + errorText(error)};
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
  char* const* environment = changed.empty() ? childEnvironment() : changed.data();

  {
    std::lock_guard lock(gRegistryMutex);
    if (gStopping) {
      result.error = Error{"the run is stopping"};
      return result;
    }
    pid_t pid = -1;
    if (int error = ::posix_spawn(&pid, lookup.path.c_str(), setup.actions(), setup.attributes(),
                                  argv.data(), environment)) {
      result.error = Error{"cannot start " + lookup.path + ": " + errorText(error)};
      return result;
    }
    gRunning.insert(pid);
    result.child.pid = pid;
  }
  // Only the child may hold the write ends now, so each pipe ends when the child closes it.
  stdoutPipe.writeEnd.reset();
  stderrPipe.writeEnd.reset();
  result.child.stdoutPipe = std::move(stdoutPipe.readEnd);
  result.child.stderrPipe = std::move(stderrPipe.readEnd);
  return result;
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
  for (const pid_t group : transferGroups(pid, listProcesses())) ::kill(-group, signal);
}

void signalRunningTransfers(int signal) {
  const std::vector<ProcessEntry> table = listProcesses();
  std::lock_guard lock(gRegistryMutex);
  for (const pid_t pid : gRunning) {
    if (hasExitedUnreaped(pid)) continue;
    for (const pid_t group : transferGroups(pid, table)) ::kill(-group, signal);
  }
}

size_t runningChildren() {
  std::lock_guard lock(gRegistryMutex);
  return gRunning.size();
}

void stopStartingChildren() {
  std::lock_guard lock(gRegistryMutex);
  gStopping = true;
}

namespace {

// endRunningChildren's rounds of signals, up to the point where none of the children and none
// of their transfers' processes runs, or the waits have run out.
void endChildProcesses() {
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
        for (const pid_t group : transferGroups(pid, table)) groups.insert(group);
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

}  // namespace

void endRunningChildren() {
  // No worker may start a child after this point; the rounds still catch one that exits
  // slowly or ignores the first signal.
  stopStartingChildren();
  endChildProcesses();
  // What only the children read goes once they have.
  removeScratchFolders();
}

}  // namespace dravel::platform
