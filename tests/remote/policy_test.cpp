// The texts that real ssh and rsync print, measured in the lab against a stock sshd behind a
// forwarder, for each fault of the link or the server; and the failures no new try mends. The
// pauses between tries.

#include "remote/policy.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace dravel::remote {
namespace {

using std::chrono::milliseconds;

// The pause is the first pause doubled once for each failure after the first, cut to the longest
// pause, and only then multiplied by the jitter. Failure 6 gives 1000 * 32 = 32000 ms; failure 7
// would give 64000 and is cut to 48000.
TEST(TriesPolicy, PausesDoubleUpToTheLongestAndAreJittered) {
  // Left at its defaults on purpose: each number in the table below follows from them, so a
  // changed default for the first or the longest pause changes the expected values too.
  const PacingTimes times;
  struct Case {
    int failures;
    double jitter;
    milliseconds pause;
  };
  // The rows with 1000 failures show that the doubling must not overflow. Jitter comes after the
  // cap, so a pause may exceed the longest one: 48000 * 1.25 = 60000. The last two rows pass
  // factors out of range, which are clamped: 9.0 counts as 1.25 (2000 to 2500) and 0.0 as 0.75
  // (2000 to 1500).
  for (const Case& c : std::vector<Case>{{1, 1.0, milliseconds(1000)},
                                         {2, 1.0, milliseconds(2000)},
                                         {3, 1.0, milliseconds(4000)},
                                         {6, 1.0, milliseconds(32000)},
                                         {7, 1.0, milliseconds(48000)},
                                         {8, 1.0, milliseconds(48000)},
                                         {1000, 1.0, milliseconds(48000)},
                                         {1000, 1.25, milliseconds(60000)},
                                         {1000, 0.75, milliseconds(36000)},
                                         {1, 0.75, milliseconds(750)},
                                         {2, 1.25, milliseconds(2500)},
                                         {2, 9.0, milliseconds(2500)},
                                         {2, 0.0, milliseconds(1500)}}) {
    // The jitter is an argument rather than drawn inside, which is what lets the pause be compared
    // exactly.
    EXPECT_EQ(pauseAfter(times, c.failures, c.jitter), c.pause)
        << c.failures << " failures, jitter " << c.jitter;
  }
}

// The draws are random, so only the bounds can be checked; they are the same bounds to which
// pauseAfter clamps.
TEST(TriesPolicy, JitterStaysWithinAQuarter) {
  for (int draw = 0; draw < 1000; ++draw) {
    const double jitter = randomJitter();
    EXPECT_GE(jitter, 0.75);
    EXPECT_LE(jitter, 1.25);
  }
}

// A process that ended by itself with this code; the flag is true for one that was killed, as in
// AKilledRsyncIsNoFailedConnection.
platform::ExitStatus exited(int code) { return platform::ExitStatus{false, code}; }

// Filled by position in the table below, so the order of the fields matters. The fault also
// becomes the test's name, so two cases need faults that still differ once punctuation is
// replaced.
struct FailureCase {
  std::string fault;
  int status;
  std::string text;
  // True when the link or the server failed; false for a failed file and for faults that would
  // only repeat, such as a refused key.
  bool connection;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FailureCase; without it a failing case would be printed as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.fault; }

class ConnectionFailureTest : public ::testing::TestWithParam<FailureCase> {};

// Status and text are judged together, since neither is enough: 255 and 12 each occur with both
// answers.
TEST_P(ConnectionFailureTest, IsToldFromAFailedFile) {
  const FailureCase& c = GetParam();
  EXPECT_EQ(isConnectionFailure(exited(c.status), c.text), c.connection) << c.fault;
}

// Rsync's closing line for status 255 says nothing about the cause, so it appears under both
// answers.
const std::string kRsync255 =
    "rsync error: unexplained error (code 255) at io.c(285) [sender=3.5.0]";
// Built from kRsync255, which must stay defined above it, as globals of one file are initialised
// in order. Its "connection unexpectedly closed" also follows a refused key or a missing remote
// rsync, so those words can't settle the answer when a more telling line precedes them.
const std::string kUnexpected =
    "rsync: connection unexpectedly closed (0 bytes received so far) [sender]\n" + kRsync255;

// Several cases come in pairs that differ in one respect. "Broken pipe" alone means a cut link,
// but with "No space left on device" the disk is the cause. "Connection refused" counts with
// status 255, but not with 23, where it is merely part of a file name. Lines from ssh end in \r\n
// and those from rsync in \n, so both endings must be coped with.
INSTANTIATE_TEST_SUITE_P(
    MeasuredTexts, ConnectionFailureTest,
    ::testing::Values(
        FailureCase{"sshd not listening", 255,
                    "ssh: connect to host 127.0.0.1 port 1: Connection refused\r\n" + kUnexpected,
                    true},
        FailureCase{
            "dropped past MaxStartups", 255,
            "kex_exchange_identification: Connection closed by remote host\r\n" + kUnexpected,
            true},
        FailureCase{"reset past MaxStartups", 255,
                    "kex_exchange_identification: read: Connection reset by peer\r\n" + kUnexpected,
                    true},
        FailureCase{"every connection cut, a lone login", 255,
                    "Connection to 127.0.0.1 closed by remote host.\r\n\n"
                    "rsync: [sender] write error: Broken pipe (32)\n"
                    "rsync error: unexplained error (code 255) at io.c(949) [sender=3.5.0]",
                    true},
        FailureCase{"every connection cut, a session over a master", 255,
                    "\nrsync: [sender] write error: Broken pipe (32)\n"
                    "rsync error: unexplained error (code 255) at io.c(949) [sender=3.5.0]",
                    true},
        FailureCase{"cut while the file list went", 12,
                    "rsync: connection unexpectedly closed (24 bytes received so far) [sender]\n"
                    "rsync error: error in rsync protocol data stream (code 12) at io.c(232)",
                    true},
        FailureCase{"a new login into a silent link", 255,
                    "Connection timed out during banner exchange\r\n" + kUnexpected, true},
        FailureCase{"keep-alives unanswered", 255,
                    "Timeout, server 127.0.0.1 not responding.\r\n" + kUnexpected, true},
        FailureCase{"a server gone in the login", 255,
                    "Connection closed by 127.0.0.1 port 40022\r\n" + kUnexpected, true},
        FailureCase{"socket I/O", 10,
                    "rsync: connection unexpectedly closed\nrsync error: error in socket IO "
                    "(code 10)",
                    true},
        FailureCase{"a refused key", 255,
                    "root@127.0.0.1: Permission denied (publickey).\r\n" + kUnexpected, false},
        FailureCase{"a changed host key", 255,
                    "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\r\n"
                    "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\r\n"
                    "Host key verification failed.\r\n" +
                        kUnexpected,
                    false},
        FailureCase{
            "a name that does not resolve", 255,
            "ssh: Could not resolve hostname nohost: Name or service not known\r\n" + kUnexpected,
            false},
        FailureCase{"a full disk on the target", 12,
                    "rsync: [receiver] write failed on \"/t/f\": No space left on device (28)\n"
                    "rsync: [sender] write error: Broken pipe (32)\n"
                    "rsync error: error in rsync protocol data stream (code 12)",
                    false},
        FailureCase{"an unreadable file", 23,
                    "rsync: [sender] send_files failed to open \"/s/f\": Permission denied (13)\n"
                    "rsync error: some files/attrs were not transferred (code 23)",
                    false},
        FailureCase{"a connection word with a file-level status", 23,
                    "rsync: [sender] link_stat \"/s/Connection refused\" failed: No such file or "
                    "directory (2)\nrsync error: some files/attrs were not transferred (code 23)",
                    false},
        FailureCase{"a remote side without rsync", 12,
                    "bash: line 1: rsync: command not found\n" + kUnexpected, false},
        FailureCase{
            "a restricted key that refuses an option", 12,
            "/usr/bin/rrsync error: option -s has been disabled on this server.\n" + kUnexpected,
            false},
        FailureCase{"a banner before a failed login", 255,
                    "Welcome to the NAS\r\nkex_exchange_identification: Connection closed by "
                    "remote host\r\n" +
                        kUnexpected,
                    false},
        FailureCase{"status 255 without a word on the connection", 255,
                    "rsync: [Receiver] mkdir \"/t\" failed: File exists (17)\n" + kRsync255,
                    false}),
    [](const ::testing::TestParamInfo<FailureCase>& info) {
      // Test names may hold only letters, digits and underscores, so "socket I/O" becomes
      // "socket_I_O".
      std::string name;
      for (const char c : info.param.fault)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      // The cast is needed because isalnum is undefined for a negative char.
      return name;
    });

// The text is one that counts as a lost connection when ssh exits by itself with 255; the killed
// flag has to outweigh it.
TEST(ConnectionFailure, AKilledRsyncIsNoFailedConnection) {
  EXPECT_FALSE(isConnectionFailure(platform::ExitStatus{true, 15},
                                   "Connection to 127.0.0.1 closed by remote host."));
}

// Judged by the text alone, without a status. The second text tells of a connection that was
// closed, not of one that stands but admits no further session.
TEST(ConnectionFailure, ASessionRefusedOverASharedConnectionIsToldApart) {
  EXPECT_TRUE(isRefusedSession(
      "mux_client_request_session: session request failed: Session open refused by peer"));
  EXPECT_FALSE(isRefusedSession("Connection to 127.0.0.1 closed by remote host."));
}

}  // namespace
}  // namespace dravel::remote
