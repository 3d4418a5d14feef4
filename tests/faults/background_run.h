#pragma once

// A dravel run started in the background, so that a test can act on it while it works: find
// its rsync and sshpass descendants, kill one, signal the run, and check afterwards that no
// process it started is left running.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace dravel::testing {

// A process as seen in /proc: its pid, the start time that tells it apart from a later one
// with the same pid, its program name and its command line (arguments joined with spaces).
struct ProcessInfo {
  pid_t pid = 0;
  unsigned long long startTime = 0;
  std::string name;
  std::string commandLine;
};

// The processes below `root` (children, their children, ...) that run now.
std::vector<ProcessInfo> descendantsOf(pid_t root);

// True while the process is alive and not a zombie (and still the same one).
bool isRunning(const ProcessInfo& process);

// Where a background run's stdout goes: a file, read by out(), or a pipe that the test reads
// with readLine and may close while the run goes on. kOnePagePipe is such a pipe shrunk to one
// page (F_SETPIPE_SZ), which a run fills quickly when the test does not read it; kFull is
// /dev/full, where every write fails with ENOSPC.
enum class StdoutTo { kFile, kPipe, kOnePagePipe, kFull };

class BackgroundRun {
 public:
  // Starts `argv` (argv[0] looked up on PATH) in a process group of its own, stdin from
  // /dev/null, stdout into a file or a pipe, stderr into a file; `env` entries come first
  // in the environment, before the inherited ones of the same name.
  // Every descendant it ever has is recorded, from a thread that looks every few ms.
  explicit BackgroundRun(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env = {},
                         StdoutTo stdoutTo = StdoutTo::kFile);
  // Kills the whole group if the run has not ended, and reaps it.
  ~BackgroundRun();
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until a descendant named `name` whose command line holds `holding` runs; returns
  // it, or a ProcessInfo with pid 0 when none showed up within `timeout`.
  ProcessInfo waitForDescendant(std::string_view name, std::string_view holding,
                                std::chrono::milliseconds timeout);

  // Waits for the run to end: its exit status, 128 + signal when killed, -1 on timeout.
  int wait(std::chrono::milliseconds timeout);

  // Every descendant recorded while the run was watched.
  std::vector<ProcessInfo> seen() const;
  // The recorded descendants that still run, after giving them `grace` to go.
  std::vector<ProcessInfo> leftBehind(std::chrono::milliseconds grace) const;

  // stdout: the file's content, or for a pipe what the test has read from it so far.
  std::string out() const;
  std::string err() const;

  // For a pipe: reads up to and including the next line feed and returns that line; empty
  // when the pipe ended or nothing came within `timeout`.
  std::string readLine(std::chrono::milliseconds timeout);
  // For a pipe: reads on to its end (or `timeout`); returns everything read from it.
  std::string readToEnd(std::chrono::milliseconds timeout);
  // For a pipe: closes the test's end, so that the run's next write to stdout fails.
  void closeStdout();
  // True while a thread of the run (not of its children) sleeps in a write to a pipe that
  // has no room: for a run whose only pipe writes go to stdout, a stdout that is full.
  bool blockedInPipeWrite() const;

 private:
  void watch();
  void record(const std::vector<ProcessInfo>& current);

  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  std::string outPath_;
  std::string errPath_;
  int outPipe_ = -1;      // the test's read end of a piped stdout
  std::string piped_;     // everything read from it
  size_t lineStart_ = 0;  // where the next readLine begins in piped_
  mutable std::mutex mutex_;
  std::vector<ProcessInfo> seen_;  // guarded by mutex_
  std::atomic<bool> stopWatching_{false};
  std::thread watcher_;
};

// The state letter of /proc/PID/stat ('R', 'S', 'T', ...); '?' when the process is gone.
char stateOf(pid_t pid);

// The processes of a dravel run below `root` (a shell): dravel and its transfers' rsync and
// sshpass.
std::vector<ProcessInfo> runProcessesBelow(pid_t root);

// True when every process of `processes` that still runs is stopped (`stopped`), or none is.
bool allInState(const std::vector<ProcessInfo>& processes, bool stopped);

// "name: command line" of each process, one a line, for failure messages.
std::string describe(const std::vector<ProcessInfo>& processes);

}  // namespace dravel::testing
