#pragma once

// The run's way to a remote target: its paced logins, its shared connections (one per
// concurrency slot, their sockets in a private folder) and the tries of a transfer or a folder
// pass whose connection failed. Set up once by Transfer, before the first rsync to the host,
// and closed after the last.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "tools/login_pacing.h"
#include "tools/shared_connections.h"

namespace dravel::tools {

// Sets up the run's remote access when Target is remote (nothing otherwise): a private folder
// for the sockets (in TMPDIR, or under /tmp where TMPDIR's path cannot hold a socket), the
// pacer and the shared connections, the remote shell based on RSYNC_RSH when it is set. Where
// no such folder can be made every transfer logs in on its own, with a warning. Call once,
// from the main thread, before any transfer.
void openRemoteAccess(PacingTimes times = {});

// Ends every shared connection and removes their folder; the run leaves no process and no
// socket behind. Call from the main thread once no transfer runs.
void closeRemoteAccess();

// The shared connections of the run; none for a local target or before openRemoteAccess.
SharedConnections* sharedConnections();

// The environment entry that hands rsync `shell` as its remote shell (RSYNC_RSH, which rsync
// splits and runs as it does -e): the command line keeps its words. None without a shell.
std::vector<std::string> remoteShellEnvironment(const std::optional<std::string>& shell);

// The tries of one transfer or folder pass in one slot: before each try, how it reaches the
// host; after a failed one, whether to try again.
class RemoteTries {
 public:
  // `subject`: what the user's warning names (the file, or the folder pass's words).
  RemoteTries(std::string_view subject, size_t slot);

  // How the next try reaches the host (waiting for a login, opening the slot's connection);
  // nothing to add for a local target.
  SlotShell shell();

  // After a try that ended with `status` and `errorText` (its stderr): true when its
  // connection failed and the tries are not used up (about two minutes of failures in a row),
  // and then warnAndPause comes before the next try. False for any other ending (a try that
  // worked tells the pacer so), and for a failed connection when the tries are used up.
  bool again(const platform::ExitStatus& status, std::string_view errorText);

  // The first time, warns that `subject` is tried again after its connection failed, with
  // `lines` (the peer's lines not shown before); later a debug line. Then waits for the pause
  // before the next try (about 1, 2, 4 ... 32 s, jittered).
  void warnAndPause(const std::vector<std::string>& lines);

 private:
  std::string subject_;
  size_t slot_;
  std::optional<RetryBudget> budget_;
  bool warned_ = false;
};

}  // namespace dravel::tools
