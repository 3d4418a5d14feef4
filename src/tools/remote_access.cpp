#include "tools/remote_access.h"

#include <algorithm>
#include <memory>
#include <thread>

#include "log/log.h"
#include "platform/scratch_folder.h"
#include "settings/variables.h"
#include "tools/connection_failure.h"
#include "tools/remote_shell.h"

namespace dravel::tools {
namespace {

// The run's remote access: written by the main thread before any transfer starts and after the
// last has ended, read by the transfers in between.
struct RemoteAccess {
  std::optional<platform::ScratchFolder> folder;
  std::unique_ptr<LoginPacer> pacer;
  // Built on `*pacer`, so it is declared after it: members are destroyed in reverse order, and
  // this one goes first.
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
  gAccess.pacer = std::make_unique<LoginPacer>(times);
  gAccess.connections = std::make_unique<SharedConnections>(std::move(setup), *gAccess.pacer);
}

void closeRemoteAccess() {
  // Connections close before the folder that holds their sockets is removed.
  if (gAccess.connections) gAccess.connections->close();
  gAccess.folder.reset();
}

SharedConnections* sharedConnections() { return gAccess.connections.get(); }

std::vector<std::string> remoteShellEnvironment(const std::optional<std::string>& shell) {
  if (!shell) return {};
  return {"RSYNC_RSH=" + *shell};
}

RemoteTries::RemoteTries(std::string_view subject, size_t slot) : subject_(subject), slot_(slot) {}

SlotShell RemoteTries::shell() {
  if (gAccess.connections == nullptr) return {};
  return gAccess.connections->shellFor(slot_);
}

bool RemoteTries::again(const platform::ExitStatus& status, std::string_view errorText) {
  // Without a pacer the target is local, and nothing is tried again.
  if (gAccess.pacer == nullptr) return false;
  LoginPacer& pacer = *gAccess.pacer;
  if (!isConnectionFailure(status, errorText)) {
    // A failure of another kind, such as an unreadable file, leaves the pacer as it was: it does
    // not count as a working connection.
    if (status.success()) pacer.connectionWorked();
    return false;
  }
  pacer.connectionFailed();
  // Created at the first failure and kept across tries. It refers to the pacer's times, so the
  // pacer must outlive it.
  if (!budget_) budget_.emplace(pacer.times());
  return budget_->failedAt(std::chrono::steady_clock::now());
}

void RemoteTries::warnAndPause(const std::vector<std::string>& lines) {
  if (!warned_) {
    warned_ = true;
    log::Block(log::kWarning, "trying again after the connection failed", {subject_}, lines);
  } else {
    log::Debug("trying again after the connection failed", {subject_});
  }
  const int failures = budget_ ? budget_->failures() : 1;
  // Uses this transfer's own failures, not the pacer's: with the default times, the third waits 4
  // s scaled to between 3 and 5.
  std::this_thread::sleep_for(pauseAfter(gAccess.pacer->times(), failures, randomJitter()));
}

}  // namespace dravel::tools
