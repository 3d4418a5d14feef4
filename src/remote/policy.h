#pragma once

// When a transfer or a folder pass whose connection failed is tried again, in one place: what
// counts as a failed connection (what ssh and rsync print when the link or the server gave out:
// refused, dropped, reset, silent, which a later try can mend, against what no try mends: a
// refused key, a changed host key, a full disk, a file that cannot be read), how long the run
// waits for a host that is away (until no connection to it has worked for a quarter of an hour,
// for the whole run), the pauses between tries (about 1, 2, 4 ... 48 s, jittered) and how many
// logins go at once. The pacer (login_pacing) and the run's tries (access) follow it.

#include <chrono>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace dravel::remote {

// How a run's logins are paced and its failed connections tried again.
struct PacingTimes {
  // The pause after the first failed connection; each later one doubles it, up to
  // `longestPause` (a quarter more or less with the jitter: at most a minute).
  std::chrono::milliseconds firstPause{1000};
  std::chrono::milliseconds longestPause{48000};
  // The run gives up on the host once no connection to it has worked for this long in a row.
  std::chrono::milliseconds givingUpAfter{std::chrono::minutes(15)};
  // Logins in flight at most while connections work: below the stock MaxStartups of 10, with
  // room for one other client.
  int mostLogins = 8;
};

// The bounds of a pause's jitter: a quarter more or less.
constexpr double kLeastJitter = 0.75;
constexpr double kMostJitter = 1.25;

// The pause before the try that follows the `failures`-th failure in a row (from 1): the first
// pause doubled failures - 1 times, at most the longest, scaled by `jitter` (from kLeastJitter
// to kMostJitter, so that files that failed together do not all come back at once). Pure.
std::chrono::milliseconds pauseAfter(const PacingTimes& times, int failures, double jitter);

// A jitter for pauseAfter, drawn at random from kLeastJitter to kMostJitter; safe from any thread.
double randomJitter();

// True when an rsync run (through sshpass) that ended with `status` and said `errorText` on
// stderr (without the notices every connection prints) failed because its connection did:
// rsync's status 255, 12 or 10, a line of the text that says the connection was refused,
// closed, reset, timed out or broken, and every other line rsync's closing "rsync error: ..."
// line; nothing that a new try cannot change (a refused key, an unknown host, a full disk).
// Pure.
bool isConnectionFailure(const platform::ExitStatus& status, std::string_view errorText);

// True when `line` is ssh's word that the server refused one more session over a shared
// connection (sshd's MaxSessions): ssh then logs in on its own, and the transfer goes on. Pure.
bool isRefusedSession(std::string_view line);

// `text` without its lines that isRefusedSession, each with its line end; `dropped` tells
// whether there were any. Pure.
std::string withoutRefusedSessions(std::string_view text, bool& dropped);

}  // namespace dravel::remote
