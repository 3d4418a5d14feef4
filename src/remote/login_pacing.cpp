#include "remote/login_pacing.h"

#include <algorithm>

namespace dravel::remote {

ConnectionWindow::ConnectionWindow(std::chrono::milliseconds length, Clock::time_point start)
    : length_(length), lastWorked_(start.time_since_epoch().count()) {}

void ConnectionWindow::worked(Clock::time_point now) {
  const Clock::rep ticks = now.time_since_epoch().count();
  Clock::rep last = lastWorked_.load();
  // Threads tell it in any order: the latest moment stays.
  while (ticks > last && !lastWorked_.compare_exchange_weak(last, ticks)) {
  }
}

ConnectionWindow::Clock::time_point ConnectionWindow::closesAt() const {
  const Clock::time_point last{Clock::duration(lastWorked_.load())};
  return last + length_;
}

bool ConnectionWindow::open(Clock::time_point now) const { return now < closesAt(); }

LoginTicket& LoginTicket::operator=(LoginTicket&& other) noexcept {
  if (this != &other) {
    end();
    pacer_ = other.pacer_;
    other.pacer_ = nullptr;
  }
  return *this;
}

void LoginTicket::end() {
  if (pacer_ != nullptr) pacer_->loginEnded();
  pacer_ = nullptr;
}

LoginPacer::LoginPacer(PacingTimes times)
    : times_(times),
      window_(times.givingUpAfter, std::chrono::steady_clock::now()),
      allowed_(std::max(1, times.mostLogins)) {}

LoginTicket LoginPacer::startLogin(const std::atomic<bool>* abandoned) {
  std::unique_lock lock(mutex_);
  while (true) {
    if (abandoned != nullptr && abandoned->load()) return LoginTicket();
    const auto now = std::chrono::steady_clock::now();
    if (now < resumeAt_) {
      changed_.wait_until(lock, resumeAt_);
      continue;
    }
    // While connections fail, one login at a time finds out whether they work again.
    const int allowed = failures_ > 0 ? 1 : allowed_;
    if (inFlight_ < allowed) break;
    changed_.wait(lock);
  }
  ++inFlight_;
  return LoginTicket(this);
}

void LoginPacer::wake() {
  // Taken, so that a login between its look at its flag and its wait cannot miss the call.
  { const std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

void LoginPacer::loginEnded() {
  {
    std::lock_guard lock(mutex_);
    --inFlight_;
  }
  changed_.notify_all();
}

void LoginPacer::connectionFailed() {
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // The transfers that failed together (a link cut under all of them, the logins of one
    // burst that the server dropped) make one pause; only a failure after it has passed makes
    // the next one longer.
    if (now < resumeAt_) return;
    ++failures_;
    resumeAt_ = now + pauseAfter(times_, failures_, 1.0);
    allowed_ = std::max(1, allowed_ / 2);
  }
  changed_.notify_all();
}

void LoginPacer::connectionWorked() {
  window_.worked(std::chrono::steady_clock::now());
  {
    std::lock_guard lock(mutex_);
    if (failures_ == 0) return;
    failures_ = 0;
    resumeAt_ = {};
  }
  changed_.notify_all();
}

void LoginPacer::loginWorked() {
  window_.worked(std::chrono::steady_clock::now());
  {
    std::lock_guard lock(mutex_);
    failures_ = 0;
    resumeAt_ = {};
    allowed_ = std::min(std::max(1, times_.mostLogins), allowed_ + 1);
  }
  changed_.notify_all();
}

int LoginPacer::loginsAllowed() {
  std::lock_guard lock(mutex_);
  return allowed_;
}

int LoginPacer::loginsInFlight() {
  std::lock_guard lock(mutex_);
  return inFlight_;
}

}  // namespace dravel::remote
