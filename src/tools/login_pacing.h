#pragma once

// Logins to the remote host, paced: a stock sshd drops new connections at random once ten of
// them have not logged in yet (MaxStartups 10:30:100), so dravel keeps at most eight logins in
// flight, and while connections fail it stops starting new ones for a pause that grows, then
// lets them in one at a time until one works again.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace dravel::tools {

// How a run's logins are paced and its failed connections tried again.
struct PacingTimes {
  // The pause after the first failed connection; each later one doubles it, up to
  // `longestPause`.
  std::chrono::milliseconds firstPause{1000};
  std::chrono::milliseconds longestPause{32000};
  // A file whose connection has failed for this long in a row is given up.
  std::chrono::milliseconds givingUpAfter{120000};
  // Logins in flight at most while connections work: below the stock MaxStartups of 10, with
  // room for one other client.
  int mostLogins = 8;
};

// The pause before the try that follows the `failures`-th failure in a row (from 1): the first
// pause doubled failures - 1 times, at most the longest, scaled by `jitter` (from 0.75 to
// 1.25, so that files that failed together do not all come back at once). Pure.
std::chrono::milliseconds pauseAfter(const PacingTimes& times, int failures, double jitter);

// A jitter for pauseAfter, drawn at random from 0.75 to 1.25; safe from any thread.
double randomJitter();

class LoginPacer;

// A login in flight: it counts against the limit until it is ended (or goes).
class LoginTicket {
 public:
  LoginTicket() = default;
  explicit LoginTicket(LoginPacer* pacer) : pacer_(pacer) {}
  LoginTicket(LoginTicket&& other) noexcept : pacer_(other.pacer_) { other.pacer_ = nullptr; }
  LoginTicket& operator=(LoginTicket&& other) noexcept;
  LoginTicket(const LoginTicket&) = delete;
  LoginTicket& operator=(const LoginTicket&) = delete;
  ~LoginTicket() { end(); }

  // The login has reached its first session (or failed): it no longer counts. Once only.
  void end();

 private:
  LoginPacer* pacer_ = nullptr;
};

// The logins of one run to one host, shared by every thread that logs in; safe from any thread.
class LoginPacer {
 public:
  explicit LoginPacer(PacingTimes times = {});

  const PacingTimes& times() const { return times_; }

  // Waits until a login may start: no pause after failed connections is running, and fewer
  // logins are in flight than allowed (mostLogins; one while connections fail). The ticket
  // counts it until it ends.
  LoginTicket startLogin();

  // A connection failed: new logins wait for a pause (longer each time a pause has passed and
  // connections still fail), and then go one at a time.
  void connectionFailed();

  // A connection worked: logins go as usual again.
  void connectionWorked();

  // How many logins are in flight now.
  int loginsInFlight();

 private:
  friend class LoginTicket;
  void loginEnded();

  const PacingTimes times_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int inFlight_ = 0;                                // guarded by mutex_
  int failures_ = 0;                                // pauses in a row; guarded by mutex_
  std::chrono::steady_clock::time_point resumeAt_;  // guarded by mutex_
};

// One file's failed connections in a row, and when its tries are used up.
class RetryBudget {
 public:
  explicit RetryBudget(const PacingTimes& times) : times_(times) {}

  // Counts a failed connection at `now`; true while the file may be tried again (the failures
  // in a row began less than givingUpAfter ago).
  bool failedAt(std::chrono::steady_clock::time_point now);
  // The failures in a row so far.
  int failures() const { return failures_; }

 private:
  const PacingTimes& times_;
  int failures_ = 0;
  std::chrono::steady_clock::time_point failingSince_;
};

}  // namespace dravel::tools
