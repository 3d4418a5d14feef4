#include "platform/file_limit.h"

#include <sys/resource.h>

#include <algorithm>

namespace dravel::platform {
namespace {

// Descriptors one child holds at most at once: both ends of its stdout and stderr pipes while
// it starts; then their read ends and a pidfd of it, for as long as it is followed.
constexpr int64_t kStartingChild = 4;
constexpr int64_t kFollowedChild = 3;
// Descriptors for everything else: the standard three, the terminal, the directory walk, and
// what libraries and sanitizers open.
constexpr int64_t kReserve = 32;

int64_t asCount(rlim_t limit) {
  constexpr auto kMost = static_cast<rlim_t>(INT64_MAX);
  return limit == RLIM_INFINITY || limit > kMost ? INT64_MAX : static_cast<int64_t>(limit);
}

}  // namespace

OpenFileFit fitOpenFileLimit(int64_t concurrency, int64_t childrenPerSlot) {
  OpenFileFit fit{concurrency, false};
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fit;
  const int64_t hard = asCount(limit.rlim_max);
  // A slot starts one child at a time: the children it keeps have started before its transfer.
  const int64_t perSlot =
      kStartingChild + (std::max<int64_t>(1, childrenPerSlot) - 1) * kFollowedChild;
  const int64_t needed =
      concurrency > (INT64_MAX - kReserve) / perSlot ? INT64_MAX : kReserve + perSlot * concurrency;
  if (asCount(limit.rlim_cur) < needed) {
    // Only as far as needed: the children inherit the soft limit, and some programs walk
    // every descriptor up to it.
    rlimit raised = limit;
    raised.rlim_cur = hard == INT64_MAX && needed == INT64_MAX
                          ? RLIM_INFINITY
                          : static_cast<rlim_t>(std::min(needed, hard));
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  const int64_t soft = asCount(limit.rlim_cur);
  if (soft < needed) {
    fit.concurrency = std::max<int64_t>(1, (soft - kReserve) / perSlot);
    fit.lowered = fit.concurrency < concurrency;
  }
  return fit;
}

}  // namespace dravel::platform
