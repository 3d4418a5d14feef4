#pragma once

// Logins to the remote host, paced: a stock sshd drops new connections at random once ten of
// them have not logged in yet (MaxStartups 10:30:100), and a hardened one from fewer, so dravel
// keeps at most a few logins in flight, fewer after a login the server dropped; while
// connections fail it stops starting new ones for a pause that grows, then lets them in one at
// a time until one works again. The run waits for a host that is away until no connection to
// it has worked for a while. The numbers and times are the tries' policy (policy.h).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "remote/policy.h"

namespace dravel::remote {

// When a connection to the host last worked, for the whole run, not for one file: the run
// waits for the host while that was less than `length` ago. Safe from any thread; takes no
// lock.
class ConnectionWindow {
 public:
  using Clock = std::chrono::steady_clock;
  ConnectionWindow(std::chrono::milliseconds length, Clock::time_point start);

  // A connection worked at `now` (a login, a try, data that came over one). An earlier `now`
  // than one already told changes nothing.
  void worked(Clock::time_point now);
  // True while the last connection that worked did so less than the length before `now`.
  bool open(Clock::time_point now) const;
  // When the window closes if no connection works before.
  Clock::time_point closesAt() const;
  std::chrono::milliseconds length() const { return length_; }

 private:
  const std::chrono::milliseconds length_;
  std::atomic<Clock::rep> lastWorked_;  // ticks of Clock since its epoch
};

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
  // True while it counts against the limit.
  bool holds() const { return pacer_ != nullptr; }

 private:
  LoginPacer* pacer_ = nullptr;
};

// The logins of one run to one host, shared by every thread that logs in; safe from any thread.
class LoginPacer {
 public:
  explicit LoginPacer(PacingTimes times = {});

  const PacingTimes& times() const { return times_; }

  // Waits until a login may start: no pause after failed connections is running, and fewer
  // logins are in flight than allowed (loginsAllowed(); one while connections fail). The
  // ticket counts it until it ends. Returns an empty ticket, without waiting on, once
  // `abandoned` is set (checked whenever the pacer changes, and on wake()).
  LoginTicket startLogin(const std::atomic<bool>* abandoned = nullptr);

  // Makes the logins that wait look at their `abandoned` flags now.
  void wake();

  // A connection failed: new logins wait for a pause (longer each time a pause has passed and
  // connections still fail), and then go one at a time; and, as the server may have dropped
  // a login for the number in flight, half as many go at once afterwards (at least one). The
  // failures of connections that failed together, within the pause, count once.
  void connectionFailed();

  // A connection worked (a session over a shared connection, a transfer): logins go as
  // usual again, and the run's window sees it.
  void connectionWorked();

  // A login worked (its connection is up): as connectionWorked, and one more login may be in
  // flight at once, up to mostLogins.
  void loginWorked();

  // Data came over a connection to the host: the run's window sees it. Takes no lock.
  void connectionCarried() { window_.worked(std::chrono::steady_clock::now()); }

  // The run's window: when a connection to the host last worked.
  const ConnectionWindow& window() const { return window_; }

  // How many logins may be in flight at once while connections work.
  int loginsAllowed();

  // How many logins are in flight now.
  int loginsInFlight();

 private:
  friend class LoginTicket;
  void loginEnded();

  const PacingTimes times_;
  ConnectionWindow window_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int inFlight_ = 0;                                // guarded by mutex_
  int allowed_;                                     // guarded by mutex_
  int failures_ = 0;                                // pauses in a row; guarded by mutex_
  std::chrono::steady_clock::time_point resumeAt_;  // guarded by mutex_
};

}  // namespace dravel::remote
