#include "tools/ssh.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "log/peer_text.h"
#include "platform/child_output.h"
#include "platform/process.h"
#include "remote/access.h"
#include "settings/variables.h"
#include "tools/rsync_output.h"

namespace dravel::tools {
namespace {

// How long the connection test may take before it is taken for a login that waits for an
// answer nobody gives.
constexpr std::chrono::seconds kAnswerLimit{30};

// What a failed connection test says when ssh and sshpass said nothing. sshpass's own
// statuses get words: its bare number tells the user nothing.
std::string failureWithoutText(const platform::ExitStatus& status) {
  if (status.signaled) return "ssh was killed by signal " + std::to_string(status.code);
  switch (status.code) {
    case 5:
      return "the host asked for a password (sshpass status 5): dravel logs in with keys only";
    case 6:
      return "the host key is unknown (sshpass status 6): connect once with ssh to check and "
             "accept it";
    default:
      return "ssh exited with status " + std::to_string(status.code);
  }
}

// True when `line` is the refusal of a command that is not rsync by the rrsync of rsync 3.2.3
// (Debian 11's, a Perl script): "/usr/bin/rrsync: SSH_ORIGINAL_COMMAND=''exit'' is not rsync".
// It ends with status 255, the status of ssh's own failures.
bool oldRrsyncRefusal(std::string_view line) {
  return line.find("rrsync: SSH_ORIGINAL_COMMAND='") != std::string_view::npos &&
         line.ends_with("' is not rsync");
}

// True when the connection test's status is the remote command's own: ssh logged in, and the
// remote side ran (or refused) the test's command. ssh ends with 255 for its own failures, and
// so does the one remote refusal that `lines` then name; sshpass has its own numbers for a
// failure to run ssh (3), a prompt it did not understand (4), a password asked for (5) and an
// unknown host key (6).
bool remoteSideAnswered(const platform::ExitStatus& status, const std::vector<std::string>& lines) {
  if (status.signaled) return false;
  switch (status.code) {
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
      return false;
    case 255:
      return std::any_of(lines.begin(), lines.end(),
                         [](const std::string& line) { return oldRrsyncRefusal(line); });
    default:
      return true;
  }
}

}  // namespace

std::optional<platform::Error> TestConnection() {
  const std::string_view target = settings::Target;
  const std::string host(target.substr(0, target.find(':')));
  // ssh would read such a host as one of its options.
  if (host.starts_with('-')) return platform::Error{"invalid host name"};

  std::vector<std::string> arguments;
  if (!settings::Password.empty()) {
    arguments.emplace_back("-p");
    arguments.emplace_back(settings::Password);
  }
  // The ssh that rsync will run, with the user's port, key and options from RSYNC_RSH.
  const std::vector<std::string> shell = remote::connectionTestShell();
  arguments.insert(arguments.end(), shell.begin(), shell.end());
  arguments.emplace_back(settings::User.empty() ? host : settings::User + "@" + host);
  arguments.emplace_back("'exit'");

  platform::SpawnResult spawn = platform::spawnProcess("sshpass", arguments);
  if (spawn.error) return spawn.error;
  platform::Child& child = spawn.child;

  // Both streams at once: ssh may write more to stderr than a pipe holds before it closes
  // stdout (a banner, a chatty proxy command), and then neither side would ever move again.
  // A login that waits for an answer (a key's passphrase) would wait for ever: it gets a limit.
  platform::FollowOptions options;
  options.timeLimit = kAnswerLimit;
  const platform::FollowResult followed = platform::followChild(child, options);
  const platform::WaitResult waited = platform::waitForChild(child.pid);

  if (followed.timedOut) {
    return platform::Error{
        "the remote target did not answer within 30 s: a key passphrase or another prompt may "
        "be waiting (dravel logs in with keys only: load the key into ssh-agent)"};
  }
  if (followed.stdoutError) return followed.stdoutError;
  if (followed.stderrError) return followed.stderrError;
  if (waited.error) return waited.error;
  const std::string_view errorText = log::trimLineBreaks(followed.keptError);
  std::vector<std::string> lines = log::textLines(errorText);
  const bool cut = followed.omittedErrorBytes > 0;
  if (waited.status.success()) {
    // The host answered: a banner, a host key just added, an advisory on the key exchange
    // are worth reading, and no reason to stop.
    log::rememberNotices(lines);
    std::vector<std::string> shown = log::claimUnshownLines(lines);
    if (!shown.empty() && cut) shown.push_back(log::omittedOutputLine(followed.omittedErrorBytes));
    if (!shown.empty()) {
      log::Block(log::kWarning, "encountered a warning connecting to the remote target", {}, shown);
    }
    return std::nullopt;
  }
  if (!lines.empty() && remoteSideAnswered(waited.status, lines)) {
    // Logged in, and the remote side would not run the test's command: a key that may only
    // run rsync says so here. The transfers tell whether rsync may run.
    std::vector<std::string> shown = log::claimUnshownLines(lines);
    if (cut) shown.push_back(log::omittedOutputLine(followed.omittedErrorBytes));
    log::Block(
        log::kWarning, "encountered a warning connecting to the remote target",
        {"the remote side refused the test's command", platform::describeExit(waited.status)},
        shown);
    return std::nullopt;
  }
  // A cut text is a text of several lines, whatever is left of it.
  if (cut) lines.push_back(log::omittedOutputLine(followed.omittedErrorBytes));
  if (lines.size() > 1 || cut) {
    log::FatalBlock("encountered an error connection to the remote target", {}, lines);
  }
  if (!lines.empty()) return platform::Error{std::string(errorText)};
  return platform::Error{failureWithoutText(waited.status)};
}

}  // namespace dravel::tools
