#pragma once

// The run's way to a remote target: its paced logins, its shared connections (one per
// concurrency slot, their sockets in a private folder) and the tries of a transfer or a folder
// pass whose connection failed. Set up once by Transfer, before the first rsync to the host,
// and closed after the last. The run's work reaches the connection to the host through this
// header only.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "remote/login_pacing.h"
#include "remote/shared_connections.h"

namespace dravel::remote {

// Sets up the run's remote access when Target is remote (nothing otherwise): a private folder
// for the sockets (in TMPDIR, or under /tmp where TMPDIR's path cannot hold a socket), the
// pacer and the shared connections, the remote shell based on RSYNC_RSH when it is set. Where
// no such folder can be made every transfer logs in on its own, with a warning. The tests
// shorten the window of failed connections with the environment's
// DRAVEL_TEST_SEAM_GIVING_UP_AFTER_MS (milliseconds, at most the usual window); nothing else
// reads it. Call once, from the main thread, before any transfer.
void openRemoteAccess(PacingTimes times = {});

// Ends every shared connection and removes their folder; the run leaves no process and no
// socket behind. Call from the main thread once no transfer runs.
void closeRemoteAccess();

// Starts opening the shared connections of the slots from 1 to `slots` - 1 in the background,
// so that their logins overlap with the first transfers; slot 0's opens with its first try.
// Nothing for a local target or before openRemoteAccess. Call from the main thread.
void openConnectionsAhead(size_t slots);

// The ssh that the connection test runs: the remote shell's base (the words of RSYNC_RSH, with
// the user's port, key and options), so that the test checks the server the transfers go to.
// A remote shell that is not ssh is a program of the user's whose way of taking a command is
// unknown: plain ssh tests the host then. Reads the environment.
std::vector<std::string> connectionTestShell();

// A try's standard error as its tries judge it and the user reads it: without the line breaks
// at its ends and without ssh's words that the server refused one more session over a shared
// connection (its MaxSessions), which is dravel's own business, since ssh then logged in on
// its own; `refusedSession` tells whether there were any. Pure.
std::string tryErrorText(std::string_view keptError, bool& refusedSession);

// The environment entry that hands rsync `shell` as its remote shell (RSYNC_RSH, which rsync
// splits and runs as it does -e): the command line keeps its words. None without a shell.
std::vector<std::string> remoteShellEnvironment(const std::optional<std::string>& shell);

// Data came over the run's connection to the host (a transfer's output): the run's window
// of failed connections sees it. Nothing for a local target; takes no lock.
void connectionCarried();

// The tries of one transfer or folder pass in one slot: before each try, how it reaches the
// host; after a failed one, whether to try again.
class Tries {
 public:
  // `subject`: what the user's warning names (the file, or the folder pass's words).
  Tries(std::string_view subject, size_t slot);

  // How the next try reaches the host (waiting for a login, opening the slot's connection);
  // nothing to add for a local target.
  SlotShell shell();

  // After a try that ended with `status` and said `lines` (its stderr's lines without the
  // notices that working connections print): true when its connection failed while a
  // connection to the host has worked less than givingUpAfter (policy.h) ago, for the
  // whole run; then warnAndPause comes before the next try. False for any other ending (a
  // try that worked tells the pacer so). A failed connection once none has worked for that
  // long ends the run: a fatal block that says so first, naming the subject, with the lines
  // not shown before (all of them when every one was).
  bool again(const platform::ExitStatus& status, const std::vector<std::string>& lines);

  // The first time, warns that `subject` is tried again after its connection failed, with
  // `lines` (the peer's lines not shown before); later a debug line. Then waits for the pause
  // before the next try (pauseAfter, policy.h), at most until the run's window
  // closes.
  void warnAndPause(const std::vector<std::string>& lines);

 private:
  std::string subject_;
  size_t slot_;
  int failures_ = 0;  // failed connections in a row
  bool warned_ = false;
  bool loggedIn_ = false;  // the last try logged in on its own
};

}  // namespace dravel::remote
