#include "platform/dispositions.h"

#include <signal.h>

#include <array>

namespace dravel::platform {
namespace {

// The signals whose inherited "ignore" is kept; SIGTERM and SIGPIPE are not among them: the
// endings of a run rely on SIGTERM, and every child gets both back at their defaults.
constexpr std::array<int, 4> kKeptWhenIgnored = {SIGHUP, SIGINT, SIGQUIT, SIGTSTP};

// Written once on the main thread before any other thread exists, read-only afterwards.
std::array<bool, kKeptWhenIgnored.size()> gIgnored{};

}  // namespace

void readStartDispositions() {
  for (size_t index = 0; index < kKeptWhenIgnored.size(); ++index) {
    struct sigaction action {};
    gIgnored[index] =
        ::sigaction(kKeptWhenIgnored[index], nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
  }
}

bool ignoredAtStart(int signal) {
  for (size_t index = 0; index < kKeptWhenIgnored.size(); ++index) {
    if (kKeptWhenIgnored[index] == signal) return gIgnored[index];
  }
  return false;
}

}  // namespace dravel::platform
