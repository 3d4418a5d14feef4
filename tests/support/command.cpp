/*
 * Runs a program or a function in a forked child and collects what it writes, next to small file
 * helpers for tests. runCommand and runInChild differ only in what the child does: both go through
 * forkWithPipes, whose parent side hands the read ends of two pipes to collect, which reads them,
 * enforces the deadline and reaps the child. runDravel adds its checks on top of runCommand.
 */
#include "support/command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "log/log.h"

// POSIX leaves this declaration to the program; ExecVectors starts from these entries.
extern char** environ;

namespace dravel::testing {
namespace {

// Follows the shell's convention: a child killed by SIGKILL, signal 9, gives 137.
int decodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Reads both pipes to their ends (or the deadline), then reaps the child.
CommandResult collect(pid_t pid, int outFd, int errFd, std::chrono::milliseconds timeout) {
  CommandResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Both pipes are polled together. Reading one to its end first could hang, with the child
  // blocked on writing to the other, full one.
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    // Worked out anew each round, so a child that keeps writing cannot push the deadline back.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The negative pid below addresses the child's whole process group, so programs it started
      // die too.
      result.timedOut = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: a closed write end may show up as POLLHUP alone, and
      // the read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, and the cleanup after the loop does not close this one
        // twice.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  result.status = decodeStatus(raw);
  return result;
}

// The child leaves through _exit, so the test process's exit handlers and its copied stdio buffers
// do not run or flush a second time.
template <typename Child>
CommandResult forkWithPipes(Child&& child, std::chrono::milliseconds timeout) {
  int out[2];
  int err[2];
  // The pipe ends close on exec, while the copies that dup2 makes on 1 and 2 do not carry the flag
  // and stay open for the program.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    child();
    ::_exit(0);
  }
  ::setpgid(pid, pid);
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends had to be closed first, or the pipes would never reach their end.
  // setpgid is called on both sides because either may run first, and the group must exist before
  // collect may kill it.
  return collect(pid, out[0], err[0], timeout);
}

}  // namespace

ExecVectors::ExecVectors(const std::vector<std::string>& argv, const std::vector<std::string>& env)
    : args_(argv) {
  const auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  // Tells whether `env` names `name` at index `from` or later; from 0 it finds inherited entries
  // to drop, from i + 1 it finds duplicates. {"A=1", "B=2", "A=3"} leaves B=2 and A=3.
  const auto setLater = [&](std::string_view name, size_t from) {
    for (size_t i = from; i < env.size(); ++i) {
      if (nameOf(env[i]) == name) return true;
    }
    return false;
  };
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!setLater(nameOf(*entry), 0)) env_.emplace_back(*entry);
  }
  // Of several entries with one name, the last counts, as with successive assignments.
  for (size_t i = 0; i < env.size(); ++i) {
    if (!setLater(nameOf(env[i]), i + 1)) env_.push_back(env[i]);
  }
  // Pointers are taken only once both string vectors are complete, since growing a vector moves
  // its strings.
  for (std::string& arg : args_) argp_.push_back(arg.data());
  argp_.push_back(nullptr);
  for (std::string& entry : env_) envp_.push_back(entry.data());
  envp_.push_back(nullptr);
}

CommandResult runCommand(const std::vector<std::string>& argv, const CommandOptions& options) {
  // Built before the fork, so the child only has to change folder and exec.
  ExecVectors exec(argv, options.env);
  return forkWithPipes(
      [&] {
        // 126 means the folder could not be entered, 127 that exec failed.
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
        ::execvpe(exec.argv()[0], exec.argv(), exec.envp());
        ::_exit(127);
      },
      options.timeout);
}

CommandResult runInChild(const std::function<void()>& body) {
  return forkWithPipes(
      [&] {
        body();
        // The log's lines go out through a writer thread: all of them before the child ends.
        log::flushStandardOutput();
      },
      std::chrono::minutes(2));
}

std::string dravelBinary() { return DRAVEL_BINARY; }

CommandResult runDravel(const std::vector<std::string>& words, const std::vector<std::string>& env,
                        const std::string& cwd, std::chrono::milliseconds timeout) {
  std::vector<std::string> argv = {dravelBinary()};
  argv.insert(argv.end(), words.begin(), words.end());
  CommandOptions options;
  options.env = env;
  options.cwd = cwd;
  options.timeout = timeout;
  CommandResult result = runCommand(argv, options);
  // These checks do not stop the test, and the exit status is left to the caller.
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(result.timedOut);
  return result;
}

// Empty folders leave no trace in the map, and a link to a regular file appears with that file's
// content.
std::map<std::string, std::string> treeOf(const std::string& root) {
  std::map<std::string, std::string> files;
  if (!std::filesystem::exists(root)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      files[std::filesystem::relative(entry.path(), root).string()] =
          readFile(entry.path().string());
    }
  }
  return files;
}

ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/dravel-test-XXXXXX";
  // mkdtemp writes the chosen name over the six X's, so it needs a writable string.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // Tests may leave folders without permissions behind; give them back before removing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Each folder is opened up before the next increment descends into it. Links are left out
    // because setting permissions follows them and could change a folder outside.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The stream is a temporary, so the file is flushed and closed by the end of this statement.
  // Existing content is replaced.
  std::ofstream(path, std::ios::binary) << content;
}

std::string randomBytes(size_t size, unsigned seed) {
  // The standard fixes this generator's sequence, so a seed gives the same bytes on each run.
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xff);
  return bytes;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// "a\n\nb\n" gives "a", "" and "b": an empty line counts, a final line feed adds none, and empty
// text gives no lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    result.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return result;
}

}  // namespace dravel::testing
