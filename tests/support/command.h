#pragma once

// Running programs and code in child processes from tests, with their output captured.

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace dravel::testing {

struct CommandResult {
  std::string out;  // everything written to stdout
  std::string err;  // everything written to stderr
  int status = -1;  // exit status, or 128 + signal number when killed
  bool timedOut = false;
};

struct CommandOptions {
  std::vector<std::string> env;  // "NAME=value" entries added to (or replacing in) the environment
  std::string cwd;               // working directory; the test's own when empty
  std::chrono::milliseconds timeout = std::chrono::minutes(5);
};

// An argument vector and an environment in the form exec wants. `env` holds "NAME=value"
// entries that are added to this process's environment or replace its entries of that name;
// of several entries with one name, the last counts.
// The pointers stay valid while the object lives; it is neither copied nor moved.
class ExecVectors {
 public:
  ExecVectors(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  ExecVectors(const ExecVectors&) = delete;
  ExecVectors& operator=(const ExecVectors&) = delete;
  char* const* argv() { return argp_.data(); }
  char* const* envp() { return envp_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<std::string> env_;
  std::vector<char*> argp_;
  std::vector<char*> envp_;
};

// Runs `argv` (argv[0] looked up on PATH) in a process group of its own, stdin from
// /dev/null; on timeout the whole group is killed.
CommandResult runCommand(const std::vector<std::string>& argv, const CommandOptions& options = {});

// Runs `body` in a forked child with stdout and stderr captured; the status is the child's
// exit status (0 when `body` returns, once the log's lines are all written).
CommandResult runInChild(const std::function<void()>& body);

// The built dravel binary.
std::string dravelBinary();

// Runs the built dravel with `words`; checks that it wrote nothing on stderr (where a
// sanitizer's report would land) and did not time out.
CommandResult runDravel(const std::vector<std::string>& words,
                        const std::vector<std::string>& env = {}, const std::string& cwd = {},
                        std::chrono::milliseconds timeout = std::chrono::minutes(2));

// Every regular file below `root`, by relative path, with its content; empty when `root`
// does not exist.
std::map<std::string, std::string> treeOf(const std::string& root);

// A fresh folder under TMPDIR, removed with everything in it at the end of the test.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Writes `content` to `path`, creating missing parent folders.
void writeFile(const std::string& path, const std::string& content);
// The whole content of `path`; empty when it cannot be read.
std::string readFile(const std::string& path);
// `size` random bytes from `seed`, which compression cannot shrink.
std::string randomBytes(size_t size, unsigned seed);
// Splits `text` into lines without their line feeds.
std::vector<std::string> lines(const std::string& text);

}  // namespace dravel::testing
