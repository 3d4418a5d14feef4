/*
 * Gates logins behind one mutex and one condition variable. startLogin blocks until no pause is
 * running and a place is free, then hands out a ticket whose end gives the place back through
 * loginEnded. connectionFailed and connectionWorked change the failure count and resume time that
 * startLogin reads, and wake its waiters to look again. RetryBudget keeps its own count without a
 * lock.
 */
#include "tools/login_pacing.h"

#include <algorithm>
#include <random>

namespace dravel::tools {

std::chrono::milliseconds pauseAfter(const PacingTimes& times, int failures, double jitter) {
  std::chrono::milliseconds pause = times.firstPause;
  // With a first pause of 1000 ms, three failures give 4000. Stopping at the longest pause also
  // keeps a high count from overflowing.
  for (int doubling = 1; doubling < failures && pause < times.longestPause; ++doubling) pause *= 2;
  pause = std::min(pause, times.longestPause);
  // Jitter comes after the cap, so a 32000 ms pause can become 40000.
  return std::chrono::milliseconds(
      static_cast<int64_t>(static_cast<double>(pause.count()) * std::clamp(jitter, 0.75, 1.25)));
}

double randomJitter() {
  static std::mutex mutex;
  static std::mt19937 generator{std::random_device{}()};
  std::lock_guard lock(mutex);
  return std::uniform_real_distribution<double>(0.75, 1.25)(generator);
}

LoginTicket& LoginTicket::operator=(LoginTicket&& other) noexcept {
  if (this != &other) {
    // The ticket held so far must end first, or its place would stay counted for good.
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

LoginPacer::LoginPacer(PacingTimes times) : times_(times) {}

LoginTicket LoginPacer::startLogin() {
  std::unique_lock lock(mutex_);
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (now < resumeAt_) {
      // Waiting releases the lock, so every condition is checked afresh afterwards.
      changed_.wait_until(lock, resumeAt_);
      continue;
    }
    // While connections fail, one login at a time finds out whether they work again.
    const int allowed = failures_ > 0 ? 1 : std::max(1, times_.mostLogins);
    if (inFlight_ < allowed) break;
    changed_.wait(lock);
  }
  ++inFlight_;
  return LoginTicket(this);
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
    // The transfers that failed together (a link cut under all of them) make one pause; only
    // a failure after it has passed makes the next one longer.
    if (now < resumeAt_) return;
    ++failures_;
    resumeAt_ = now + pauseAfter(times_, failures_, 1.0);
  }
  changed_.notify_all();
}

void LoginPacer::connectionWorked() {
  {
    std::lock_guard lock(mutex_);
    if (failures_ == 0) return;
    failures_ = 0;
    resumeAt_ = {};
  }
  changed_.notify_all();
}

int LoginPacer::loginsInFlight() {
  std::lock_guard lock(mutex_);
  return inFlight_;
}

bool RetryBudget::failedAt(std::chrono::steady_clock::time_point now) {
  // Only the first failure sets the start; later ones measure from it.
  if (failures_ == 0) failingSince_ = now;
  ++failures_;
  return now - failingSince_ < times_.givingUpAfter;
}

}  // namespace dravel::tools
