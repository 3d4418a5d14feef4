#pragma once

// The connections dravel keeps to the remote host for the run: one ssh master (`ssh -M -N`, run
// through sshpass as dravel's child) per concurrency slot, opened when the slot is first used,
// over which that slot's transfers run as sessions (ControlMaster=no, ControlPath in a private
// folder). Each slot keeps a TCP connection of its own: on a long link each connection gets its
// own share, so that eight transfers at once stay eight streams. A slot whose master cannot be
// had logs in once per transfer, as without sharing, and tries its master again later.
//
// A master is `sshpass -p PASSWORD ssh -M -N -o ControlPath=DIR/sN -o ControlPersist=no` with
// the keep-alives and no forwards, without ControlPersist so that it never leaves its process
// groups and every ending ends it with the transfers. A transfer over it gets
// `RSYNC_RSH="ssh -o ControlMaster=no -o ControlPath=DIR/sN ... REST"` (REST: the words of the
// user's RSYNC_RSH after its ssh). A session that the server refuses over a master (its
// MaxSessions) makes ssh log in on its own inside the transfer: that login is neither paced
// nor counted, one at most per running transfer.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "remote/login_pacing.h"

namespace dravel::remote {

// The options dravel gives every ssh it runs to the host: keep-alives, so that a link that
// carries nothing back for about a minute is ended by ssh, and a limit on a new connection's
// setup.
const std::vector<std::string>& keepAliveOptions();

// The option that leaves the user's port forwards (LocalForward, RemoteForward, DynamicForward
// of an ssh config) off the connections dravel opens: the forwards are the user's own ssh's,
// and a second connection that binds the same port fails where ExitOnForwardFailure is set.
const std::vector<std::string>& noForwardOptions();

// True when control sockets can be made in `folder` (an absolute path): it is short enough
// for a socket's path, with the name that ssh binds first, and holds no byte that ssh would
// read as a token or a quote in ControlPath. Pure.
bool canHoldSockets(const std::string& folder);

// How one transfer reaches the host.
struct SlotShell {
  // The text of rsync's -e option; none: rsync's own choice (the user's RSYNC_RSH, which is not
  // ssh, used as it is).
  std::optional<std::string> remoteShell;
  // Held while the transfer logs in on its own: the caller ends it when rsync prints its first
  // line. Holds nothing for a session over the slot's master.
  LoginTicket login;
  // When the slot's master failed to connect: its text. The transfer did not run; it counts as
  // a failed connection of its own.
  std::optional<std::string> connectionFailure;
};

// What a SharedConnections needs to know of the run.
struct ConnectionSetup {
  // A private folder (mode 0700) for the control sockets; empty: no sharing.
  std::string controlFolder;
  // The host part of Target (user@host when it names a user), as ssh takes it.
  std::string loginTarget;
  // The base of the remote shell: the words of RSYNC_RSH, or {"ssh"} when it is unset.
  std::vector<std::string> shellWords = {"ssh"};
  // The password handed to sshpass.
  std::string password;
  // How long a master may take to make its socket before it is taken for one that never will.
  std::chrono::milliseconds masterLimit{30000};
  // How long a slot whose master could not be had logs in on its own before it tries again.
  std::chrono::milliseconds masterRetry{60000};
};

// The run's masters, one per slot; safe from any thread.
class SharedConnections {
 public:
  SharedConnections(ConnectionSetup setup, LoginPacer& pacer);
  // Ends every master that still runs (close()).
  ~SharedConnections();
  SharedConnections(const SharedConnections&) = delete;
  SharedConnections& operator=(const SharedConnections&) = delete;

  // How a transfer in `slot` reaches the host. When the slot has no master yet (or its master
  // has ended), opens one first: waits for a login from the pacer, starts the master and waits
  // until its socket appears, or the master ends, or masterLimit has passed (then it is ended).
  // A master whose connection failed tells the pacer and the caller (connectionFailure), and is
  // opened again on the next call; one that could not be had otherwise leaves the slot to lone
  // logins (with the pacer's ticket) for masterRetry, with a debug line.
  SlotShell shellFor(size_t slot);

  // Opens the masters of slots 1 to `slots` - 1 now, each on a thread of its own, paced as
  // every login is, so that their logins overlap with the run's first steps (slot 0 is opened
  // by its first transfer, the folder pass, whose login goes first: the others wait until it
  // has started, for at most 5 s). A slot's first transfer waits for its opening.
  void openAhead(size_t slots);

  // Ends every master (SIGTERM to its processes, SIGKILL 5 s later) and waits until each has
  // ended, its socket is gone and its follower thread is done; a slot opened ahead that still
  // waits for its login gives it up. The slots log in on their own afterwards.
  void close();

  // The pids of the masters that run now, for the tests.
  std::vector<pid_t> runningMasters();

  // The control socket of `slot`.
  std::string socketPath(size_t slot) const;

 private:
  struct Master;
  // A debug line to log once mutex_ is released: a thread that logs while the run ends waits
  // for good, and must hold no lock then.
  struct Note {
    std::string message;
    std::string detail;
  };
  // Opens the master of `slot` (mutex_ held through `lock`, released while waiting). Fills
  // `shell` when the slot is shared or its master's connection failed, and `note` when the
  // slot is to log in on its own.
  void open(Master& master, size_t slot, std::unique_lock<std::mutex>& lock, SlotShell& shell,
            std::optional<Note>& note);
  // The master of `slot`, made when it has none; mutex_ held.
  Master& masterOf(size_t slot);
  // Ends `master` while it is not reaped: SIGTERM to its groups, SIGKILL after the grace, and
  // waits (mutex_ held through `lock`, released while waiting) until its follower has reaped
  // it.
  void endMaster(Master& master, std::unique_lock<std::mutex>& lock);
  std::string loneShell() const;
  std::string sharedShell(size_t slot) const;

  const ConnectionSetup setup_;
  LoginPacer& pacer_;
  const bool sharing_;  // ssh is the remote shell and the folder can hold sockets
  std::mutex mutex_;
  std::condition_variable changed_;               // a master's socket or end; with mutex_
  std::vector<std::unique_ptr<Master>> masters_;  // by slot; guarded by mutex_
  // Written under mutex_; read without it by the pacer, for the logins of openings it ends.
  std::atomic<bool> closed_{false};
  bool firstLoginStarted_ = false;  // slot 0's login has started; guarded by mutex_
  int openers_ = 0;                 // openAhead threads not ended; guarded by mutex_
  int followers_ = 0;  // threads that follow a master and have not ended; guarded by mutex_
};

}  // namespace dravel::remote
