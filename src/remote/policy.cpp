#include "remote/policy.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <random>

namespace dravel::remote {
namespace {

// What the real peers print when the connection failed, as measured in the tests' lab against a
// stock sshd behind a forwarder (the reset, the TCP connect's timeout and the close during a
// login were not produced there; ssh prints them in the same places):
//   sshd not listening:        "ssh: connect to host H port P: Connection refused"
//   dropped past MaxStartups:  "kex_exchange_identification: Connection closed by remote host",
//                              or "...: read: Connection reset by peer"
//   every connection cut:      "Connection to H closed by remote host.",
//                              "rsync: [sender] write error: Broken pipe (32)" (a session over
//                              a master prints only this), or rsync's "connection unexpectedly
//                              closed (N bytes received so far)"
//   a silent link:             "Timeout, server H not responding." (keep-alives, at ssh's
//                              LogLevel INFO), "Connection timed out during banner exchange"
//                              (ConnectTimeout), "ssh: connect to host H port P: Connection
//                              timed out"
//   a server that closes a connection during its login (sshd restarted, its LoginGraceTime):
//                              "Connection closed by H port P"
constexpr std::array kConnectionPhrases = {
    std::string_view("kex_exchange_identification:"),
    std::string_view("Connection closed by"),
    std::string_view("closed by remote host"),
    std::string_view("Connection reset by peer"),
    std::string_view("Connection refused"),
    std::string_view("Connection timed out"),
    std::string_view("Timeout, server "),
    std::string_view("Broken pipe"),
    std::string_view("connection unexpectedly closed"),
};

// What no later try changes, even next to one of the phrases above: the login itself was
// refused, the host is not the one known, its name is unknown, or the target cannot take the
// file.
constexpr std::array kLastingPhrases = {
    std::string_view("Permission denied"),
    std::string_view("Host key verification failed"),
    std::string_view("REMOTE HOST IDENTIFICATION HAS CHANGED"),
    std::string_view("Could not resolve hostname"),
    std::string_view("No space left on device"),
    std::string_view("Disk quota exceeded"),
    std::string_view("Read-only file system"),
};

template <size_t N>
bool holdsAny(std::string_view text, const std::array<std::string_view, N>& phrases) {
  for (const std::string_view phrase : phrases) {
    if (text.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

// rsync's statuses for a connection that went away: 255 (ssh's own failure, passed on), 12
// (the protocol stream ended) and 10 (socket I/O).
bool isConnectionStatus(const platform::ExitStatus& status) {
  return !status.signaled && (status.code == 255 || status.code == 12 || status.code == 10);
}

}  // namespace

std::chrono::milliseconds pauseAfter(const PacingTimes& times, int failures, double jitter) {
  std::chrono::milliseconds pause = times.firstPause;
  for (int doubling = 1; doubling < failures && pause < times.longestPause; ++doubling) pause *= 2;
  pause = std::min(pause, times.longestPause);
  return std::chrono::milliseconds(static_cast<int64_t>(
      static_cast<double>(pause.count()) * std::clamp(jitter, kLeastJitter, kMostJitter)));
}

double randomJitter() {
  static std::mutex mutex;
  static std::mt19937 generator{std::random_device{}()};
  std::lock_guard lock(mutex);
  return std::uniform_real_distribution<double>(kLeastJitter, kMostJitter)(generator);
}

bool isConnectionFailure(const platform::ExitStatus& status, std::string_view errorText) {
  if (!isConnectionStatus(status) || holdsAny(errorText, kLastingPhrases)) return false;
  // Every line must be one of the connection's words or rsync's closing line: a line of the
  // remote side's own (a remote rsync that is missing, a restricted key that refuses an
  // option) means that the connection worked and the other side said no.
  bool saidSo = false;
  size_t start = 0;
  while (start <= errorText.size()) {
    const size_t feed = errorText.find('\n', start);
    std::string_view line = errorText.substr(
        start, feed == std::string_view::npos ? std::string_view::npos : feed - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (holdsAny(line, kConnectionPhrases)) {
      saidSo = true;
    } else if (!line.empty() && !line.starts_with("rsync error: ")) {
      return false;
    }
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  return saidSo;
}

bool isRefusedSession(std::string_view line) {
  return line.find("mux_client_request_session: session request failed") != std::string_view::npos;
}

std::string withoutRefusedSessions(std::string_view text, bool& dropped) {
  dropped = false;
  std::string kept;
  size_t start = 0;
  while (start < text.size()) {
    const size_t feed = text.find('\n', start);
    const size_t end = feed == std::string_view::npos ? text.size() : feed + 1;
    const std::string_view line = text.substr(start, end - start);
    if (isRefusedSession(line)) {
      dropped = true;
    } else {
      kept += line;
    }
    start = end;
  }
  return kept;
}

}  // namespace dravel::remote
