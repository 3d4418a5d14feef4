/*
 * Starts a program in a forked child with its own process group and follows the processes below it
 * through /proc. A watcher thread looks at the process tree every few milliseconds and merges it
 * into a list under a mutex, which the wait for a descendant adds to as well; the check for
 * leftovers asks /proc again about each entry of that list. Pid and start time together identify a
 * process throughout. Output comes back from scratch files or, for a pipe, from a buffer that
 * grows only as the test reads. That buffer and the reaped flag have no lock, so one test thread
 * must do the reading and waiting.
 */
#include "faults/background_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "support/command.h"

namespace dravel::testing {
namespace {

// The content of a /proc file, empty when it cannot be read: the process may end while it is
// read, which iostreams turn into an exception.
std::string readProcFile(const std::string& path) {
  // O_CLOEXEC matters because a watcher thread may be in here while another thread forks and execs
  // a child, which would otherwise inherit the descriptor.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // End of file and a read error both stop here, so a process that vanishes midway leaves the
    // text gathered so far.
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return text;
}

// Check ok before the rest: a text that breaks off early can leave state and parent filled in
// while ok stays false.
struct StatFields {
  bool ok = false;
  char state = '?';
  pid_t parent = 0;
  unsigned long long startTime = 0;
  std::string name;
};

// Fields of /proc/PID/stat. The name stands in parentheses and may itself hold spaces and
// ")", so the fields after it are found from the last ")".
StatFields readStat(pid_t pid) {
  StatFields fields;
  const std::string text = readProcFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return fields;
  // For "42 (a) b) S 7 ..." the first "(" is at 3 and the last ")" at 8, so the name is the 4
  // characters "a) b" and the parsing goes on at " S 7 ...".
  fields.name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  rest >> fields.state >> fields.parent;
  std::string skipped;
  // Fields 5 to 21 (pgrp ... itrealvalue) come before the start time, field 22.
  for (int field = 5; field <= 21; ++field) rest >> skipped;
  rest >> fields.startTime;
  // A failed extraction makes all later ones fail too, so this one test covers every field from
  // the state to the start time.
  fields.ok = static_cast<bool>(rest);
  return fields;
}

// The arguments in cmdline each end with a NUL: "rsync\0-a\0x\0" becomes "rsync -a x". An argument
// that holds a space can't be told from two.
std::string readCommandLine(pid_t pid) {
  std::string text = readProcFile("/proc/" + std::to_string(pid) + "/cmdline");
  while (!text.empty() && text.back() == '\0') text.pop_back();
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

// Creates the file as well as naming it, which is why the child can open it without O_CREAT.
// mkstemps needs the suffix length to find the X's in front of it, and writes the chosen name into
// pattern.
std::string scratchFile(const std::string& suffix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/dravel-run-XXXXXX" + suffix;
  const int fd = ::mkstemps(pattern.data(), static_cast<int>(suffix.size()));
  if (fd < 0) throw std::runtime_error("mkstemps failed");
  ::close(fd);
  return pattern;
}

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {(std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()};
}

}  // namespace

// /proc gives each process only its parent, so the whole table is read first and then walked down
// from root, which is not itself in the result. A process whose parent has died gets a new parent
// and drops out of this tree; only an earlier recording still knows it.
std::vector<ProcessInfo> descendantsOf(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::map<pid_t, StatFields> stats;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return {};
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Only names that are numbers throughout are processes; this skips entries such as "self" and
    // "meminfo".
    if (end == entry->d_name || *end != '\0') continue;
    StatFields fields = readStat(static_cast<pid_t>(pid));
    if (!fields.ok) continue;
    children[fields.parent].push_back(static_cast<pid_t>(pid));
    stats[static_cast<pid_t>(pid)] = std::move(fields);
  }
  ::closedir(proc);

  std::vector<ProcessInfo> found;
  std::vector<pid_t> pending = children[root];
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    const StatFields& fields = stats[pid];
    // A zombie is left out of the result, but the walk still goes on to its children.
    if (fields.state != 'Z') {
      found.push_back({pid, fields.startTime, fields.name, readCommandLine(pid)});
    }
    for (pid_t child : children[pid]) pending.push_back(child);
  }
  return found;
}

// A different start time means that the pid now belongs to another process, so the recorded one
// counts as gone.
bool isRunning(const ProcessInfo& process) {
  const StatFields fields = readStat(process.pid);
  return fields.ok && fields.startTime == process.startTime && fields.state != 'Z';
}

BackgroundRun::BackgroundRun(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env, StdoutTo stdoutTo)
    : outPath_(scratchFile(".out")), errPath_(scratchFile(".err")) {
  // Built before the fork, like outPath below: when other threads exist, allocating in the child
  // could wait for a lock whose holder was not copied by the fork.
  ExecVectors exec(argv, env);
  int pipeEnds[2] = {-1, -1};
  const bool piped = stdoutTo == StdoutTo::kPipe || stdoutTo == StdoutTo::kOnePagePipe;
  // With O_CLOEXEC neither original end survives the exec; only the copy that dup2 puts on
  // descriptor 1 does. A read end kept by the run would stop closeStdout from breaking the pipe.
  if (piped && ::pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (stdoutTo == StdoutTo::kOnePagePipe &&
      ::fcntl(pipeEnds[1], F_SETPIPE_SZ, static_cast<int>(::sysconf(_SC_PAGESIZE))) < 0) {
    throw std::runtime_error("F_SETPIPE_SZ failed");
  }
  const std::string outPath = stdoutTo == StdoutTo::kFull ? "/dev/full" : outPath_;

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // Child and parent both call setpgid, so the group exists before either goes on, whichever runs
  // first, and a kill of -pid_ finds it.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDONLY);
    const int out = pipeEnds[1] >= 0 ? pipeEnds[1] : ::open(outPath.c_str(), O_WRONLY | O_TRUNC);
    const int err = ::open(errPath_.c_str(), O_WRONLY | O_TRUNC);
    // A failed setup ends with 126 and a failed exec with 127, the numbers a shell uses; the test
    // gets them from wait().
    if (null < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The test may block signals in its own threads; the run starts as a shell would start it.
    sigset_t empty;
    // An ignored signal stays ignored across exec, so clearing the mask is not enough and the
    // dispositions are reset too.
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    ::execvpe(exec.argv()[0], exec.argv(), exec.envp());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
  // The parent must drop its write end, or its reads would never see the end of the pipe after the
  // run has gone.
  if (pipeEnds[1] >= 0) {
    ::close(pipeEnds[1]);
    outPipe_ = pipeEnds[0];
  }
  // Started last, because watch() reads pid_ at once.
  watcher_ = std::thread([this] { watch(); });
}

// Signals the group only while the run is unreaped, since the number may be reused afterwards. The
// watcher is joined before the members it uses go away; destroying a thread that is still joinable
// would end the test program.
BackgroundRun::~BackgroundRun() {
  if (!reaped_) {
    ::kill(-pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  stopWatching_ = true;
  watcher_.join();
  closeStdout();
  ::unlink(outPath_.c_str());
  ::unlink(errPath_.c_str());
}

// Called from the watcher and from the test's thread, hence the lock. The first sighting is kept,
// so a process recorded between its fork and its exec stays listed under its earlier name and
// command line.
void BackgroundRun::record(const std::vector<ProcessInfo>& current) {
  std::lock_guard lock(mutex_);
  for (const ProcessInfo& process : current) {
    bool known = false;
    for (const ProcessInfo& old : seen_) {
      known = known || (old.pid == process.pid && old.startTime == process.startTime);
    }
    if (!known) seen_.push_back(process);
  }
}

// A process that starts and ends between two looks can go unrecorded.
void BackgroundRun::watch() {
  while (!stopWatching_) {
    record(descendantsOf(pid_));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// `name` must equal the name in /proc, which Linux cuts to 15 characters; `holding` may be any
// part of the command line, and an empty one matches all.
ProcessInfo BackgroundRun::waitForDescendant(std::string_view name, std::string_view holding,
                                             std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::vector<ProcessInfo> current = descendantsOf(pid_);
    // Recorded here too, so that the process returned is in seen() even if the watcher has not met
    // it yet.
    record(current);
    for (const ProcessInfo& process : current) {
      if (process.name == name && process.commandLine.find(holding) != std::string::npos) {
        return process;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return {};
}

// A timeout leaves the run going, so this may be called again; once the run is reaped, the stored
// status is returned without another waitpid. The deadline is tested after the look, so a zero
// timeout still looks once.
int BackgroundRun::wait(std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      // Its pid may be taken by a stranger from now on: stop looking below it.
      stopWatching_ = true;
      // An exit with 3 gives 3 and a death by SIGTERM (15) gives 143, the same as a run that
      // itself exits with 143.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Returns a copy, so the caller can go over it unlocked while the watcher adds entries.
std::vector<ProcessInfo> BackgroundRun::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

// Looks at least once even with no grace, and returns early as soon as nothing runs. The list is
// fetched anew each round, so a descendant recorded meanwhile counts too.
std::vector<ProcessInfo> BackgroundRun::leftBehind(std::chrono::milliseconds grace) const {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  std::vector<ProcessInfo> running;
  do {
    running.clear();
    for (const ProcessInfo& process : seen()) {
      if (isRunning(process)) running.push_back(process);
    }
    if (running.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return running;
}

// After closeStdout with nothing read, this falls back to the scratch file, which a piped run
// leaves empty.
std::string BackgroundRun::out() const {
  return outPipe_ >= 0 || !piped_.empty() ? piped_ : readWhole(outPath_);
}

std::string BackgroundRun::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const size_t end = piped_.find('\n', lineStart_);
    if (end != std::string::npos) {
      std::string line = piped_.substr(lineStart_, end + 1 - lineStart_);
      // With "ab\ncd" buffered, the first call returns "ab\n" and moves lineStart_ to 3; the next
      // finds no line feed from there and reads more. Lines already buffered are returned even
      // after the deadline or the close.
      lineStart_ = end + 1;
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (outPipe_ < 0 || left.count() <= 0) return "";
    pollfd ready{outPipe_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the time left decides.
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(outPipe_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // A last piece without a line feed is not returned as a line, but stays in piped_ for out()
    // and readToEnd.
    if (got <= 0) return "";
    piped_.append(buffer, static_cast<size_t>(got));
  }
}

std::string BackgroundRun::readToEnd(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (outPipe_ >= 0 && std::chrono::steady_clock::now() < deadline) {
    // A blank line comes back as "\n", so an empty result can only mean the end, an error or the
    // timeout.
    if (readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
                     deadline - std::chrono::steady_clock::now()))
            .empty()) {
      break;
    }
  }
  return piped_;
}

void BackgroundRun::closeStdout() {
  if (outPipe_ >= 0) ::close(outPipe_);
  // Marks the pipe closed, so that a second call or the destructor does not close a descriptor
  // number reused by then.
  outPipe_ = -1;
}

// Any one thread asleep in a pipe write is enough. A run that has gone, or a wchan that can't be
// read, counts as not blocked.
bool BackgroundRun::blockedInPipeWrite() const {
  const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
  DIR* folder = ::opendir(tasks.c_str());
  if (folder == nullptr) return false;
  bool blocked = false;
  while (const dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    // The kernel function the thread sleeps in: pipe_write, or anon_pipe_write in newer ones.
    const std::string sleepsIn = readProcFile(tasks + "/" + entry->d_name + "/wchan");
    if (sleepsIn.find("pipe_write") != std::string::npos) blocked = true;
  }
  ::closedir(folder);
  return blocked;
}
std::string BackgroundRun::err() const { return readWhole(errPath_); }

char stateOf(pid_t pid) {
  const StatFields fields = readStat(pid);
  return fields.ok ? fields.state : '?';
}

// Names are compared whole, and the elements are taken by non-const reference so that they can be
// moved out of the temporary list.
std::vector<ProcessInfo> runProcessesBelow(pid_t root) {
  std::vector<ProcessInfo> found;
  for (ProcessInfo& process : descendantsOf(root)) {
    if (process.name == "dravel" || process.name == "rsync" || process.name == "sshpass") {
      found.push_back(std::move(process));
    }
  }
  return found;
}

// Processes that are gone or zombies are passed over, so an empty list, or one whose processes
// have all ended, gives true for either value of `stopped`. States T and S fail with `stopped`
// true, at the S, and with it false, at the T.
bool allInState(const std::vector<ProcessInfo>& processes, bool stopped) {
  for (const ProcessInfo& process : processes) {
    const char state = stateOf(process.pid);
    if (state == '?' || state == 'Z') continue;
    if ((state == 'T') != stopped) return false;
  }
  return true;
}

std::string describe(const std::vector<ProcessInfo>& processes) {
  std::string text;
  for (const ProcessInfo& process : processes) {
    text += std::to_string(process.pid) + " " + process.name + ": " + process.commandLine + "\n";
  }
  return text;
}

}  // namespace dravel::testing
