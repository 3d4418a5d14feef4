#pragma once

// The open-file limit against the number of transfers run at once: every transfer holds pipes
// and a descriptor of its child, and so does every other child that a concurrency slot keeps
// beside it, so a concurrency above what the limit allows would end the run partway with "Too
// many open files".

#include <cstdint>

namespace dravel::platform {

// The concurrency that fits, and whether it is lower than the one asked for.
struct OpenFileFit {
  int64_t concurrency = 1;
  bool lowered = false;
};

// Raises the soft RLIMIT_NOFILE towards the hard one, as far as `concurrency` slots at once
// need and no further, each holding `childrenPerSlot` children (its transfer, and any child it
// keeps for the run beside it, started before the transfer); where even the hard limit is too
// low, returns the concurrency it allows (at least 1). When the limit cannot be read, the
// concurrency stays as asked.
OpenFileFit fitOpenFileLimit(int64_t concurrency, int64_t childrenPerSlot = 1);

}  // namespace dravel::platform
