// Pacing the logins of a run: at most so many in flight, a pause that grows while connections
// fail, one login at a time until one works again, and a file's tries used up after a while.

#include "tools/login_pacing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace dravel::tools {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(LoginPacing, PausesDoubleUpToTheLongestAndAreJittered) {
  const PacingTimes times;
  struct Case {
    int failures;
    double jitter;
    milliseconds pause;
  };
  // The pause is 1000 ms doubled for each further failure, then held at 32000 ms: the sixth
  // failure reaches that, and 1000 failures must give the same instead of overflowing. Jitter is
  // clamped to 0.75–1.25 before it scales the pause, so 2 failures with jitter 9.0 give 2000 *
  // 1.25 = 2500 ms, and with 0.0 give 2000 * 0.75 = 1500 ms.
  for (const Case& c : std::vector<Case>{{1, 1.0, milliseconds(1000)},
                                         {2, 1.0, milliseconds(2000)},
                                         {3, 1.0, milliseconds(4000)},
                                         {6, 1.0, milliseconds(32000)},
                                         {7, 1.0, milliseconds(32000)},
                                         {1000, 1.0, milliseconds(32000)},
                                         {1, 0.75, milliseconds(750)},
                                         {2, 1.25, milliseconds(2500)},
                                         {2, 9.0, milliseconds(2500)},
                                         {2, 0.0, milliseconds(1500)}}) {
    EXPECT_EQ(pauseAfter(times, c.failures, c.jitter), c.pause)
        << c.failures << " failures, jitter " << c.jitter;
  }
}

TEST(LoginPacing, JitterStaysWithinAQuarter) {
  // The draws are random, so one in range would show little; the range is checked over many.
  for (int draw = 0; draw < 1000; ++draw) {
    const double jitter = randomJitter();
    EXPECT_GE(jitter, 0.75);
    EXPECT_LE(jitter, 1.25);
  }
}

// Logins from many threads at once: never more in flight than allowed.
void expectAtMostInFlight(LoginPacer& pacer, int most, int logins) {
  std::atomic<int> inFlight{0};
  std::atomic<int> highest{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < logins; ++i) {
    threads.emplace_back([&] {
      LoginTicket ticket = pacer.startLogin();
      const int now = ++inFlight;
      int seen = highest.load();
      // A failed exchange reloads seen, so the loop ends once this thread has stored its count or
      // another has stored one at least as high.
      while (now > seen && !highest.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(milliseconds(5));
      // Counted down before the ticket ends: the other way round, a login admitted by end() could
      // be counted together with this one and push highest past the limit.
      --inFlight;
      ticket.end();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(highest.load(), most);
  EXPECT_GE(highest.load(), 1);
  EXPECT_EQ(pacer.loginsInFlight(), 0);
}

TEST(LoginPacing, NoMoreLoginsInFlightThanAllowed) {
  LoginPacer pacer;
  expectAtMostInFlight(pacer, 8, 40);
}

TEST(LoginPacing, WhileConnectionsFailLoginsWaitForThePauseAndGoOneAtATime) {
  PacingTimes times;
  times.firstPause = milliseconds(200);
  LoginPacer pacer(times);
  pacer.connectionFailed();
  // Read after the failure is reported, when the pause may already be running, so the measured
  // wait can be a little short of 200 ms; hence the bound of 190.
  const auto before = Clock::now();
  { LoginTicket ticket = pacer.startLogin(); }
  EXPECT_GE(Clock::now() - before, milliseconds(190));
  // The pause is over, but no connection has been reported as working, so the limit is still one;
  // ending a ticket does not lift it.
  expectAtMostInFlight(pacer, 1, 6);

  // Failures while the pause runs make one pause; one after it has passed, a longer one.
  pacer.connectionFailed();
  const auto second = Clock::now();
  { LoginTicket ticket = pacer.startLogin(); }
  EXPECT_GE(Clock::now() - second, milliseconds(390));

  pacer.connectionWorked();
  const auto after = Clock::now();
  expectAtMostInFlight(pacer, 8, 16);
  EXPECT_LT(Clock::now() - after, milliseconds(2000));
}

TEST(LoginPacing, AConnectionThatWorksEndsThePauseForTheLoginsWaiting) {
  PacingTimes times;
  // Far longer than the test should take: if connectionWorked() did not wake the waiting login,
  // join() would sit out the pause.
  times.firstPause = milliseconds(60000);
  LoginPacer pacer(times);
  pacer.connectionFailed();
  std::atomic<bool> started{false};
  std::thread waiting([&] {
    LoginTicket ticket = pacer.startLogin();
    started = true;
  });
  // Gives the thread time to reach startLogin() and block there, so that the call below has a
  // waiter to wake.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(started.load());
  pacer.connectionWorked();
  waiting.join();
  EXPECT_TRUE(started.load());
}

TEST(LoginPacing, AMovedTicketCountsOnce) {
  LoginPacer pacer;
  LoginTicket first = pacer.startLogin();
  LoginTicket second = std::move(first);
  EXPECT_EQ(pacer.loginsInFlight(), 1);
  // The move left first without a login to give back, so ending it must not lower the count held
  // by second.
  first.end();
  EXPECT_EQ(pacer.loginsInFlight(), 1);
  // Assigning an empty ticket gives back the login that second held.
  second = LoginTicket();
  EXPECT_EQ(pacer.loginsInFlight(), 0);
}

TEST(LoginPacing, AFilesTriesAreUsedUpAfterTwoMinutesOfFailuresInARow) {
  const PacingTimes times;
  RetryBudget budget(times);
  const Clock::time_point start = Clock::now();
  // Time points are passed in, so nothing sleeps. The span runs from the first failure: 119 s
  // later there are still tries left, 121 s later there are none, and that last failure is counted
  // too.
  EXPECT_TRUE(budget.failedAt(start));
  EXPECT_TRUE(budget.failedAt(start + std::chrono::seconds(60)));
  EXPECT_TRUE(budget.failedAt(start + std::chrono::seconds(119)));
  EXPECT_FALSE(budget.failedAt(start + std::chrono::seconds(121)));
  EXPECT_EQ(budget.failures(), 4);
}

}  // namespace
}  // namespace dravel::tools
