#pragma once

#include <sched.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace dravel::platform {

// The number of CPUs in the calling thread's affinity mask, at least 1: 1 also when the mask
// cannot be read.
int64_t logicalCpus();

// Reads an affinity mask into the `size` bytes at `set`, as sched_getaffinity does: 0, or -1
// with errno set (EINVAL when the set is smaller than the kernel's mask).
using AffinityReader = std::function<int(size_t size, cpu_set_t* set)>;

// The number of CPUs that `readAffinity` marks, at least 1. The set starts at glibc's fixed
// 1,024 CPUs and doubles while the reader refuses it as too small, so that a larger host is
// counted whole; any other failure, or a set still refused at 1,048,576 CPUs, gives 1.
int64_t cpusInAffinity(const AffinityReader& readAffinity);

}  // namespace dravel::platform
