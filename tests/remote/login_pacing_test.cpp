// Pacing the logins of a run: at most so many in flight, fewer after the server dropped one, a
// pause that grows while connections fail, one login at a time until one works again, and the
// run's window that closes once no connection has worked for a quarter of an hour.

#include "remote/login_pacing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace dravel::remote {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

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
      while (now > seen && !highest.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(milliseconds(5));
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
  const auto before = Clock::now();
  { LoginTicket ticket = pacer.startLogin(); }
  EXPECT_GE(Clock::now() - before, milliseconds(190));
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
  times.firstPause = milliseconds(60000);
  LoginPacer pacer(times);
  pacer.connectionFailed();
  std::atomic<bool> started{false};
  std::thread waiting([&] {
    LoginTicket ticket = pacer.startLogin();
    started = true;
  });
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
  first.end();
  EXPECT_EQ(pacer.loginsInFlight(), 1);
  second = LoginTicket();
  EXPECT_EQ(pacer.loginsInFlight(), 0);
}

// The window is the run's, not a file's: whatever worked last keeps it open for 15 minutes.
TEST(LoginPacing, TheRunWaitsUntilNoConnectionHasWorkedForFifteenMinutes) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  const Clock::time_point start = Clock::now();
  struct Case {
    std::string title;
    std::vector<seconds> worked;  // after the start
    seconds asked;
    bool open;
  };
  for (const Case& c : std::vector<Case>{
           {"just after the start", {}, seconds(1), true},
           {"a second before the end", {}, minutes(15) - seconds(1), true},
           {"at the end", {}, minutes(15), false},
           {"long after", {}, minutes(60), false},
           {"a connection that worked moves the end", {minutes(10)}, minutes(24), true},
           {"and it closes 15 minutes after that", {minutes(10)}, minutes(25), false},
           {"the latest counts, told in any order", {minutes(10), minutes(2)}, minutes(24), true},
           {"a moment before the start changes nothing", {-minutes(5)}, minutes(15), false},
       }) {
    ConnectionWindow window(minutes(15), start);
    for (const seconds worked : c.worked) window.worked(start + worked);
    EXPECT_EQ(window.open(start + c.asked), c.open) << c.title;
  }
}

TEST(LoginPacing, TheWindowStartsWhenThePacerIsMadeAndMovesWithWhatWorks) {
  PacingTimes times;
  times.givingUpAfter = milliseconds(300);
  LoginPacer pacer(times);
  const Clock::time_point made = Clock::now();
  EXPECT_TRUE(pacer.window().open(made));
  EXPECT_FALSE(pacer.window().open(made + milliseconds(300)));
  for (const auto tell :
       {+[](LoginPacer& p) { p.connectionWorked(); }, +[](LoginPacer& p) { p.loginWorked(); },
        +[](LoginPacer& p) { p.connectionCarried(); }}) {
    const Clock::time_point before = pacer.window().closesAt();
    std::this_thread::sleep_for(milliseconds(2));
    tell(pacer);
    EXPECT_GT(pacer.window().closesAt(), before);
  }
  // A failure keeps it where it was.
  const Clock::time_point before = pacer.window().closesAt();
  pacer.connectionFailed();
  EXPECT_EQ(pacer.window().closesAt(), before);
}

// A login the server dropped halves the logins that go at once, down to one; each login that
// works lets one more go, up to eight. Without a pause every failure is one of its own.
TEST(LoginPacing, LoginsAtOnceFollowWhatTheServerAdmits) {
  struct Case {
    std::string events;  // F: a connection failed, L: a login worked, W: a session worked
    int allowed;
  };
  for (const Case& c : std::vector<Case>{{"", 8},
                                         {"F", 4},
                                         {"FF", 2},
                                         {"FFF", 1},
                                         {"FFFFFF", 1},
                                         {"FL", 5},
                                         {"FFFLL", 3},
                                         {"FFFW", 1},
                                         {"FLLLLLLL", 8},
                                         {"LLL", 8}}) {
    PacingTimes times;
    times.firstPause = milliseconds(0);
    LoginPacer pacer(times);
    for (const char event : c.events) {
      if (event == 'F') pacer.connectionFailed();
      if (event == 'L') pacer.loginWorked();
      if (event == 'W') pacer.connectionWorked();
    }
    EXPECT_EQ(pacer.loginsAllowed(), c.allowed) << c.events;
  }
}

TEST(LoginPacing, LoginsThatFailTogetherCountOnce) {
  PacingTimes times;
  times.firstPause = milliseconds(60000);
  LoginPacer pacer(times);
  for (int failure = 0; failure < 7; ++failure) pacer.connectionFailed();
  EXPECT_EQ(pacer.loginsAllowed(), 4);
}

TEST(LoginPacing, ALoginThatWaitsGivesUpOnceAbandoned) {
  PacingTimes times;
  times.firstPause = milliseconds(60000);
  LoginPacer pacer(times);
  pacer.connectionFailed();
  std::atomic<bool> abandoned{false};
  std::atomic<bool> returned{false};
  std::thread waiting([&] {
    const LoginTicket ticket = pacer.startLogin(&abandoned);
    EXPECT_FALSE(ticket.holds());
    returned = true;
  });
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(returned.load());
  abandoned = true;
  pacer.wake();
  waiting.join();
  EXPECT_EQ(pacer.loginsInFlight(), 0);
}

}  // namespace
}  // namespace dravel::remote
