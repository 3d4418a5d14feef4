/*
 * Runs a private sshd on loopback for the tests, with fresh keys, settings, logs and wrapper
 * scripts in one scratch folder. The constructor makes the keys, starts sshd on a port the kernel
 * offers, and only then writes the client's configuration, since that names the port. Clients
 * reach the lab through a small `ssh` script put first on PATH, which passes that configuration
 * on; the calls about the shared connection use the same script. The log that sshd writes is read
 * back to count logins, and the destructor ends the shared connection before sshd.
 */
#include "support/ssh_lab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <utility>

namespace dravel::testing {

// Binds to port 0, so that the kernel picks the port, and reads the choice back with getsockname.
// The socket is closed before the return, so nothing reserves the port: a caller must be ready to
// find it taken.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot bind a loopback socket");
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

namespace {

// A completed connect only shows that something listens on the port, not that it is the lab's
// sshd.
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The order of `candidates` is the order of preference, and the list must not be empty: the error
// names its first entry.
std::string firstExisting(const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error("not installed: " + candidates.front());
}

// True while `pid` runs: not gone, and not a zombie waiting for whoever adopted it.
bool running(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The program's name stands in parentheses and may itself hold a ')', so the last one is sought.
  // In "42 (ssh) S 1" it is at 7, and the state 'S' at 9.
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

void run(const std::vector<std::string>& argv) {
  const CommandResult result = runCommand(argv);
  if (result.status != 0) throw std::runtime_error(argv.front() + " failed: " + result.err);
}

}  // namespace

SshLab::SshLab(SshLabOptions options) : options_(std::move(options)) {
  const passwd* account = ::getpwuid(::geteuid());
  if (account == nullptr) throw std::runtime_error("no account for the current user");
  user_ = account->pw_name;
  // sshd's privilege separation wants this folder when it runs as root.
  if (::geteuid() == 0) ::mkdir("/run/sshd", 0755);

  const std::string keygen = firstExisting({"/usr/bin/ssh-keygen"});
  for (const char* key : {"host_key", "user_key"}) {
    run({keygen, "-q", "-t", "ed25519", "-N", "", "-f", scratch_ / key});
  }
  run({keygen, "-q", "-t", "ed25519", "-N", "a passphrase nobody types", "-f",
       scratch_ / "passphrase_key"});
  // Only user_key's line gets the restriction; passphrase_key's line stays free of it. The command
  // is pasted between double quotes as it is, so quotes of its own must come escaped.
  const std::string restriction =
      options_.forcedCommand.empty() ? "" : "command=\"" + options_.forcedCommand + "\",restrict ";
  writeFile(scratch_ / "authorized_keys", restriction + readFile(scratch_ / "user_key.pub") +
                                              readFile(scratch_ / "passphrase_key.pub"));
  std::filesystem::create_directories(scratch_ / "home");

  bool started = false;
  // Another process can take the port between freePort() and sshd's bind, so each attempt asks for
  // a new one.
  for (int attempt = 0; attempt < 5 && !started; ++attempt) started = start(freePort());
  if (!started) {
    throw std::runtime_error("sshd did not start: " + readFile(scratch_ / "sshd.log"));
  }
  // Chosen while sshd holds its own port, so the two differ. Nobody listens on it, so connections
  // are refused.
  deadPort_ = freePort();

  // BatchMode makes ssh fail where it would otherwise wait for an answer. With /dev/null as the
  // known hosts file no host key is ever remembered, and LogLevel ERROR hides the warning that ssh
  // would then print at every connection.
  const std::string identity = "  IdentityFile " + (scratch_ / "user_key") +
                               "\n"
                               "  IdentitiesOnly yes\n"
                               "  UserKnownHostsFile /dev/null\n"
                               "  GlobalKnownHostsFile /dev/null\n"
                               "  StrictHostKeyChecking no\n"
                               "  BatchMode yes\n"
                               "  LogLevel ERROR\n"
                               "  ConnectTimeout 20\n";
  // ssh takes each option from the first block that sets it: the aliases' own choices come
  // before the defaults of "Host *".
  const std::string lab =
      "  HostName 127.0.0.1\n  Port " + std::to_string(port_) + "\n  User " + user_ + "\n";
  // With accept-new, ssh itself records the host key here at the first connection, so later ones
  // through that alias find it known.
  writeFile(scratch_ / "known_hosts_new", "");
  writeFile(scratch_ / "known_hosts_empty", "");
  // ssh tries a host's IdentityFile entries in order: the protected key comes first.
  const std::string passphraseHost = std::string("Host ") + kPassphraseHost + "\n" + lab +
                                     "  IdentityFile " + (scratch_ / "passphrase_key") +
                                     "\n"
                                     "  BatchMode no\n";
  writeFile(scratch_ / "ssh_config",
            passphraseHost + "Host " + kHost + "\n" + lab + "Host " + kInfoHost + "\n" + lab +
                "  LogLevel INFO\n" + "Host " + kNewKeyHost + "\n" + lab +
                "  LogLevel INFO\n"
                "  StrictHostKeyChecking accept-new\n"
                "  UserKnownHostsFile " +
                (scratch_ / "known_hosts_new") + "\n" + "Host " + kUnknownKeyHost + "\n" + lab +
                "  LogLevel INFO\n"
                "  StrictHostKeyChecking ask\n"
                "  BatchMode no\n"
                "  UserKnownHostsFile " +
                (scratch_ / "known_hosts_empty") + "\n" + "Host " + kDeadHost +
                "\n"
                "  HostName 127.0.0.1\n"
                "  Port " +
                std::to_string(deadPort_) + "\n" + "Host *\n" + identity);
  // A block of its own after "Host *", which sets none of its options. A master that a killed
  // test could not end goes 30 s after its last session.
  std::filesystem::create_directories(controlDir());
  std::filesystem::permissions(controlDir(), std::filesystem::perms::owner_all);
  // With ControlMaster auto the first ssh to this alias becomes the master and later ones join it.
  // %C is a hash of the connection's details, which keeps the socket's path short.
  writeFile(scratch_ / "ssh_config", readFile(scratch_ / "ssh_config") + "Host " + kSharedHost +
                                         "\n" + lab +
                                         "  ControlMaster auto\n"
                                         "  ControlPath " +
                                         controlDir() +
                                         "/%C\n"
                                         "  ControlPersist 30\n");
  // The wrapper needs a full path: it is itself named ssh and stands first on PATH, so a bare name
  // would start it again.
  const std::string ssh = firstExisting({"/usr/bin/ssh", "/bin/ssh"});
  writeFile(scratch_ / "bin/ssh",
            "#!/bin/sh\nexec " + ssh + " -F '" + (scratch_ / "ssh_config") + "' \"$@\"\n");
  std::filesystem::permissions(scratch_ / "bin/ssh", std::filesystem::perms::owner_all);
  std::string advisory;
  for (const std::string& line : postQuantumAdvisory()) advisory += line + "\n";
  // The advisory goes to stderr before ssh starts, whether or not the connection succeeds. It sits
  // between single quotes in the script, so its lines must not contain one.
  writeFile(scratch_ / "advisory-bin/ssh", "#!/bin/sh\nprintf '%s' '" + advisory + "' >&2\nexec '" +
                                               (scratch_ / "bin/ssh") + "' \"$@\"\n");
  std::filesystem::permissions(scratch_ / "advisory-bin/ssh", std::filesystem::perms::owner_all);
}

const std::vector<std::string>& SshLab::postQuantumAdvisory() {
  static const std::vector<std::string> lines = {
      "** WARNING: connection is not using a post-quantum key exchange algorithm.",
      "** This session may be vulnerable to \"store now, decrypt later\" attacks.",
      "** The server may need to be upgraded. See https://openssh.com/pq.html"};
  return lines;
}

std::vector<std::string> SshLab::advisoryEnvironment() const {
  const char* path = std::getenv("PATH");
  return {"PATH=" + (scratch_ / "advisory-bin") + ":" + binDir() + ":" +
          (path != nullptr ? path : "/usr/bin:/bin")};
}

// The text starts with a space because it continues the "SetEnv HOME=..." line: a sessionBinDir of
// /tmp/b adds " PATH=/tmp/b:/usr/local/bin:/usr/bin:/bin".
std::string SshLab::sessionPath() const {
  // One SetEnv line holds every variable: sshd keeps the first SetEnv it reads.
  if (options_.sessionBinDir.empty()) return {};
  return " PATH=" + options_.sessionBinDir + ":/usr/local/bin:/usr/bin:/bin";
}

// Writes the server's configuration anew, starts sshd and waits until it accepts. Only success
// sets sshd_ and port_; after a false return the child is already reaped, and the caller may try
// another port.
bool SshLab::start(int port) {
  const std::string config = scratch_ / "sshd_config";
  writeFile(config, "ListenAddress 127.0.0.1:" + std::to_string(port) +
                        "\n"
                        "HostKey " +
                        (scratch_ / "host_key") + "\n" + "AuthorizedKeysFile " +
                        (scratch_ / "authorized_keys") + "\n" +
                        "PidFile none\n"
                        "UsePAM no\n"
                        "StrictModes no\n"
                        "PermitUserRC no\n"
                        "PermitRootLogin prohibit-password\n"
                        "PasswordAuthentication no\n"
                        "KbdInteractiveAuthentication no\n"
                        "PubkeyAuthentication yes\n"
                        "PrintMotd no\n"
                        "PrintLastLog no\n"
                        "SetEnv HOME=" +
                        (scratch_ / "home") + sessionPath() + "\n" +
                        // INFO: the log counts the logins.
                        "LogLevel INFO\n");
  // A test's own maxStartups wins over stockLimits. Otherwise the limit is raised, so that many
  // logins at once are not dropped: sshd starts refusing some at 200 unauthenticated connections
  // and refuses all at 400.
  if (!options_.maxStartups.empty()) {
    writeFile(config, readFile(config) + "MaxStartups " + options_.maxStartups + "\n");
  } else if (!options_.stockLimits) {
    writeFile(config, readFile(config) + "MaxStartups 200:30:400\n");
  }
  if (!options_.banner.empty()) {
    writeFile(scratch_ / "banner", options_.banner);
    writeFile(config, readFile(config) + "Banner " + (scratch_ / "banner") + "\n");
  }
  if (options_.maxSessions > 0) {
    writeFile(config,
              readFile(config) + "MaxSessions " + std::to_string(options_.maxSessions) + "\n");
  }
  if (options_.startInHome) {
    // The session's command is read by the login shell exactly once, as without it.
    writeFile(config,
              readFile(config) + "ForceCommand cd \"$HOME\" && eval \"$SSH_ORIGINAL_COMMAND\"\n");
  }
  // sshd runs itself again for its connections and insists on being started by an absolute path.
  const std::string sshd = firstExisting({"/usr/sbin/sshd", "/usr/bin/sshd"});
  const std::string log = scratch_ / "sshd.log";
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // -D keeps sshd in the foreground, so `pid` stays the server's own for waitpid and kill; -e
  // sends its log to stderr, which is the log file here.
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    // Appending keeps the messages of earlier attempts, so the constructor's error shows them all.
    const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(logFd, 2);
    ::execl(sshd.c_str(), sshd.c_str(), "-D", "-e", "-f", config.c_str(), nullptr);
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Looked at before accepts(), which a stranger listening on the same port would satisfy too. A
    // failed exec also ends here, through its exit status 127.
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;  // the port was taken
    if (accepts(port)) {
      sshd_ = pid;
      port_ = port;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return false;
}

pid_t SshLab::sharedMaster() const {
  const CommandResult check = runCommand({binDir() + "/ssh", "-O", "check", kSharedHost});
  // "Master running (pid=N)" on stderr.
  const std::string marker = "(pid=";
  const size_t at = check.err.find(marker);
  if (check.status != 0 || at == std::string::npos) return 0;
  // atoi stops at the closing parenthesis: "(pid=4711)" gives 4711.
  return static_cast<pid_t>(std::atoi(check.err.c_str() + at + marker.size()));
}

void SshLab::endSharedConnection() const {
  // The pid is asked for first, because a master that has been told to exit can no longer be
  // asked.
  const pid_t master = sharedMaster();
  if (master <= 0) return;
  runCommand({binDir() + "/ssh", "-O", "exit", kSharedHost});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The master is watched through /proc, as waitpid works only for a child. After 20 s the wait
  // ends without an error.
  while (running(master) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// `name` must be new: ssh keeps the first value it finds, so a second block for an existing alias
// would not change its port.
void SshLab::addHost(const std::string& name, int port) const {
  // After "Host *", which sets neither HostName nor Port.
  writeFile(scratch_ / "ssh_config", readFile(scratch_ / "ssh_config") + "Host " + name +
                                         "\n  HostName 127.0.0.1\n  Port " + std::to_string(port) +
                                         "\n  User " + user_ + "\n");
}

std::string SshLab::serverLog() const { return readFile(scratch_ / "sshd.log"); }

// Counts connections, not sessions: one that joins a shared connection does not log in again and
// adds nothing.
size_t SshLab::logins() const {
  const std::string log = serverLog();
  size_t count = 0;
  for (size_t at = log.find("Accepted publickey"); at != std::string::npos;
       at = log.find("Accepted publickey", at + 1)) {
    ++count;
  }
  return count;
}

SshLab::~SshLab() {
  // A master left by a failed test would outlive the lab by its ControlPersist.
  try {
    // This needs the wrapper and the configuration, which still exist: scratch_ is destroyed only
    // after this body. An exception leaving a destructor would end the whole test program.
    endSharedConnection();
  } catch (const std::exception&) {
  }
  if (sshd_ > 0) {
    ::kill(sshd_, SIGTERM);
    int status = 0;
    // A signal can interrupt the wait, which is then taken up again so that sshd does not stay a
    // zombie.
    while (::waitpid(sshd_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::vector<std::string> SshLab::environment() const {
  const char* path = std::getenv("PATH");
  return {"PATH=" + binDir() + ":" + (path != nullptr ? path : "/usr/bin:/bin")};
}

}  // namespace dravel::testing
