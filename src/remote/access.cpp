#include "remote/access.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <thread>

#include "log/log.h"
#include "log/peer_text.h"
#include "platform/scratch_folder.h"
#include "remote/policy.h"
#include "remote/shell.h"
#include "settings/variables.h"

namespace dravel::remote {
namespace {

// The run's remote access: written by the main thread before any transfer starts and after the
// last has ended, read by the transfers in between.
struct RemoteAccess {
  std::optional<platform::ScratchFolder> folder;
  std::unique_ptr<LoginPacer> pacer;
  std::unique_ptr<SharedConnections> connections;
};
RemoteAccess gAccess;

// The private folder of the control sockets: in TMPDIR, as the run's other private folders,
// unless a socket's path there would be too long or hold bytes that ssh reads as tokens; then
// under /tmp, whose short plain path always fits. None, with a warning, where neither can be
// made: the user pays a login per file and should know.
std::optional<platform::ScratchFolder> makeControlFolder() {
  platform::ScratchFolderResult made = platform::makeScratchFolder("dravel-ssh");
  if (made.folder && canHoldSockets(made.folder->path())) return std::move(made.folder);
  // The folder that cannot hold sockets goes at once.
  made.folder.reset();
  made = platform::makeScratchFolder("dravel-ssh", "/tmp");
  if (made.folder && canHoldSockets(made.folder->path())) return std::move(made.folder);
  const std::string reason = made.error ? made.error->text : "its path cannot hold a socket";
  log::Warning("no shared connections: every transfer logs in on its own", {reason});
  return std::nullopt;
}

// The tests' seam: a run-level window of minutes is slow to test, so a test may shorten it.
// Only a plain number of milliseconds below the usual window is taken.
PacingTimes withTestSeam(PacingTimes times) {
  const char* seam = std::getenv("DRAVEL_TEST_SEAM_GIVING_UP_AFTER_MS");
  if (seam == nullptr) return times;
  const std::string_view text = seam;
  int64_t millis = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), millis);
  if (error == std::errc() && end == text.data() + text.size() && millis > 0 &&
      millis < times.givingUpAfter.count()) {
    times.givingUpAfter = std::chrono::milliseconds(millis);
  }
  return times;
}

// "15 minutes", "20 seconds": how long the run waited, in the words of its fatal line.
std::string durationText(std::chrono::milliseconds length) {
  const auto count = [](int64_t n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
  };
  const int64_t millis = length.count();
  if (millis % 60000 == 0) return count(millis / 60000, "minute");
  if (millis % 1000 == 0) return count(millis / 1000, "second");
  return count(millis, "millisecond");
}

}  // namespace

void openRemoteAccess(PacingTimes times) {
  if (!settings::TargetIsRemote() || gAccess.connections) return;
  ConnectionSetup setup;
  setup.shellWords = remoteShellBase();
  // Only ssh shares connections: another remote shell needs no sockets.
  if (runsSsh(setup.shellWords)) {
    gAccess.folder = makeControlFolder();
    if (gAccess.folder) setup.controlFolder = gAccess.folder->path();
  }
  const std::string_view target = settings::Target;
  setup.loginTarget = std::string(target.substr(0, settings::hostColon(settings::Target)));
  setup.password = settings::Password;
  gAccess.pacer = std::make_unique<LoginPacer>(withTestSeam(times));
  gAccess.connections = std::make_unique<SharedConnections>(std::move(setup), *gAccess.pacer);
}

void closeRemoteAccess() {
  if (gAccess.connections) gAccess.connections->close();
  gAccess.folder.reset();
}

void openConnectionsAhead(size_t slots) {
  if (gAccess.connections) gAccess.connections->openAhead(slots);
}

std::vector<std::string> connectionTestShell() {
  std::vector<std::string> shell = remoteShellBase();
  if (!runsSsh(shell)) shell = {"ssh"};
  return shell;
}

std::string tryErrorText(std::string_view keptError, bool& refusedSession) {
  const std::string kept = withoutRefusedSessions(log::trimLineBreaks(keptError), refusedSession);
  return std::string(log::trimLineBreaks(kept));
}

void connectionCarried() {
  if (gAccess.pacer != nullptr) gAccess.pacer->connectionCarried();
}

std::vector<std::string> remoteShellEnvironment(const std::optional<std::string>& shell) {
  if (!shell) return {};
  return {"RSYNC_RSH=" + *shell};
}

Tries::Tries(std::string_view subject, size_t slot) : subject_(subject), slot_(slot) {}

SlotShell Tries::shell() {
  if (gAccess.connections == nullptr) return {};
  SlotShell shell = gAccess.connections->shellFor(slot_);
  loggedIn_ = shell.login.holds();
  return shell;
}

bool Tries::again(const platform::ExitStatus& status, const std::vector<std::string>& lines) {
  if (gAccess.pacer == nullptr) return false;
  LoginPacer& pacer = *gAccess.pacer;
  if (!isConnectionFailure(status, log::joinedLines(lines))) {
    if (status.success() && loggedIn_) {
      pacer.loginWorked();
    } else if (status.success()) {
      pacer.connectionWorked();
    }
    return false;
  }
  pacer.connectionFailed();
  ++failures_;
  if (pacer.window().open(std::chrono::steady_clock::now())) return true;
  // The run waited for the host as long as it does: its words come first, then what ssh and
  // rsync said of the last try.
  std::vector<std::string> shown = log::claimUnshownLines(lines);
  if (shown.empty()) shown = lines;
  log::FatalBlock(
      "no connection to the remote target worked for " + durationText(pacer.window().length()),
      {subject_}, shown);
}

void Tries::warnAndPause(const std::vector<std::string>& lines) {
  if (!warned_) {
    warned_ = true;
    log::Block(log::kWarning, "trying again after the connection failed", {subject_}, lines);
  } else {
    log::Debug("trying again after the connection failed", {subject_});
  }
  const LoginPacer& pacer = *gAccess.pacer;
  const auto pause = pauseAfter(pacer.times(), std::max(1, failures_), randomJitter());
  // The try at the window's end is the last one, if it fails too.
  const auto wakeAt = std::min(std::chrono::steady_clock::now() + pause, pacer.window().closesAt());
  std::this_thread::sleep_until(wakeAt);
}

}  // namespace dravel::remote
