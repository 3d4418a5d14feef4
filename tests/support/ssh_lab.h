#pragma once

// A real sshd on 127.0.0.1, started for one test on a free port with keys of its own, and an
// `ssh` wrapper put first on PATH that reaches it through host aliases. Both dravel's
// connection test and rsync's own ssh go through the wrapper.

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/command.h"

namespace dravel::testing {

class SshLab {
 public:
  // Starts sshd; throws std::runtime_error (failing the test) when it cannot.
  SshLab();
  // Stops sshd by its pid and reaps it.
  ~SshLab();
  SshLab(const SshLab&) = delete;
  SshLab& operator=(const SshLab&) = delete;

  // The alias of the running sshd, logging in as the current user.
  static constexpr const char* kHost = "lab";
  // An alias whose port nothing listens on.
  static constexpr const char* kDeadHost = "nolab";
  // The port nothing listens on.
  int deadPort() const { return deadPort_; }
  // The current user's name, for user@host targets.
  const std::string& user() const { return user_; }
  // "NAME=value" entries that put the ssh wrapper first on PATH.
  std::vector<std::string> environment() const;
  // The folder that holds the wrapper; prepend it to a PATH of one's own.
  std::string binDir() const { return scratch_ / "bin"; }
  // A scratch folder for the test's own files.
  const ScratchDir& scratch() const { return scratch_; }

 private:
  bool start(int port);

  ScratchDir scratch_;
  std::string user_;
  pid_t sshd_ = -1;
  int port_ = 0;
  int deadPort_ = 0;
};

}  // namespace dravel::testing
