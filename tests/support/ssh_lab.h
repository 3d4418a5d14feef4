#pragma once

// A real sshd on 127.0.0.1, started for one test on a free port with keys of its own, and an
// `ssh` wrapper put first on PATH that reaches it through host aliases. Both dravel's
// connection test and rsync's own ssh go through the wrapper.

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/command.h"

namespace dravel::testing {

// A loopback port that was free a moment ago: the kernel's pick for a socket bound to port 0.
int freePort();

// How the lab's sshd greets its clients.
struct SshLabOptions {
  // Printed by sshd to every client before it logs in (sshd's Banner); none when empty.
  std::string banner;
  // sshd's MaxSessions: how many sessions one connection may carry at once; sshd's own
  // default (10) when 0.
  int maxSessions = 0;

  // When set, every session starts in its HOME (the lab's empty home folder), as a login
  // starts in the account's home folder, instead of the account's real home: a remote path
  // relative to the starting folder stays in the lab.
  bool startInHome = false;
  // A folder put first on the PATH of every session: the remote rsync is the one found there.
  std::string sessionBinDir = {};
  // When set, sshd keeps its stock MaxStartups (10:30:100), as servers ship it: beyond ten
  // connections that have not logged in yet it drops new ones at random. Otherwise the lab
  // raises it, so that tests that start many connections at once are not dropped.
  bool stockLimits = false;
  // sshd's MaxStartups as given ("1:100:1": one connection at a time that has not logged in
  // yet, every other dropped), in place of the stock or the raised one; unset when empty.
  std::string maxStartups = {};
  // When set, the key that the hosts log in with may only run this command, with ssh's
  // `restrict` (authorized_keys' command="...",restrict), as a backup key limited to
  // rsync is set up: the command the client asked for is in SSH_ORIGINAL_COMMAND.
  std::string forcedCommand = {};
};

class SshLab {
 public:
  // Starts sshd; throws std::runtime_error (failing the test) when it cannot.
  explicit SshLab(SshLabOptions options = {});
  // Stops sshd by its pid and reaps it.
  ~SshLab();
  SshLab(const SshLab&) = delete;
  SshLab& operator=(const SshLab&) = delete;

  // The alias of the running sshd, logging in as the current user.
  static constexpr const char* kHost = "lab";
  // An alias whose port nothing listens on.
  static constexpr const char* kDeadHost = "nolab";
  // The running sshd, with ssh's own LogLevel INFO: a banner reaches the client's stderr.
  static constexpr const char* kInfoHost = "lab-info";
  // The running sshd with StrictHostKeyChecking accept-new and a known-hosts file of its own,
  // empty when the lab starts: the first connection adds the host key and says so.
  static constexpr const char* kNewKeyHost = "lab-new";
  // The running sshd with StrictHostKeyChecking ask and an empty known-hosts file: ssh asks
  // whether to trust the key, and sshpass gives up on the question.
  static constexpr const char* kUnknownKeyHost = "lab-ask";
  // The running sshd through one shared connection, as a user's ~/.ssh/config can set it up:
  // ControlMaster auto, ControlPath in controlDir() with %C, ControlPersist. The first
  // connection becomes the master and stays after its session; later ones run over it.
  static constexpr const char* kSharedHost = "lab-shared";
  // The folder of kSharedHost's control socket.
  std::string controlDir() const { return scratch_ / "control"; }
  // The pid of kSharedHost's master, asked of it with `ssh -O check`; 0 when none runs.
  pid_t sharedMaster() const;
  // Ends kSharedHost's master, if one runs (`ssh -O exit`), and waits until its pid is gone.
  void endSharedConnection() const;

  // The running sshd, logging in with a key protected by a passphrase that nobody gives: ssh
  // asks for it on the terminal that sshpass gives it and waits (without an agent).
  static constexpr const char* kPassphraseHost = "lab-passphrase";
  // The three lines an ssh of 10.1 or later prints on stderr for every connection to a server
  // without post-quantum key exchange, before the session works as usual.
  static const std::vector<std::string>& postQuantumAdvisory();
  // Like environment(), with an ssh first on PATH that prints postQuantumAdvisory() on
  // stderr and then runs the lab's ssh, as such a client does against an older server.
  std::vector<std::string> advisoryEnvironment() const;
  // The port nothing listens on.
  int deadPort() const { return deadPort_; }
  // The port sshd listens on, for a forwarder in front of it.
  int port() const { return port_; }
  // Adds the host alias `name` to the lab's ssh config: the lab's sshd, logging in as kHost
  // does, reached on 127.0.0.1:`port` (a forwarder in front of sshd).
  void addHost(const std::string& name, int port) const;
  // How many logins sshd has accepted so far (its log's "Accepted publickey" lines).
  size_t logins() const;
  // sshd's log so far.
  std::string serverLog() const;
  // The current user's name, for user@host targets.
  const std::string& user() const { return user_; }
  // "NAME=value" entries that put the ssh wrapper first on PATH.
  std::vector<std::string> environment() const;
  // The folder that holds the wrapper; prepend it to a PATH of one's own.
  std::string binDir() const { return scratch_ / "bin"; }
  // A scratch folder for the test's own files.
  const ScratchDir& scratch() const { return scratch_; }
  // The HOME of every session, empty when the lab starts.
  std::string home() const { return scratch_ / "home"; }

 private:
  bool start(int port);
  // The entries SetEnv adds to HOME for sessionBinDir; empty without it.
  std::string sessionPath() const;

  SshLabOptions options_;
  ScratchDir scratch_;
  std::string user_;
  pid_t sshd_ = -1;
  int port_ = 0;
  int deadPort_ = 0;
};

}  // namespace dravel::testing
