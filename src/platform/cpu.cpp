#include "platform/cpu.h"

#include <cerrno>
#include <memory>

namespace dravel::platform {
namespace {

// No kernel builds for more CPUs than this; a reader that still refuses is broken, not large.
constexpr size_t kMostCpus = size_t{1} << 20;

struct CpuSetFree {
  void operator()(cpu_set_t* set) const { CPU_FREE(set); }
};

}  // namespace

int64_t cpusInAffinity(const AffinityReader& readAffinity) {
  for (size_t cpus = CPU_SETSIZE; cpus <= kMostCpus; cpus *= 2) {
    const std::unique_ptr<cpu_set_t, CpuSetFree> set(CPU_ALLOC(cpus));
    if (set == nullptr) return 1;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set.get());
    if (readAffinity(size, set.get()) == 0) {
      const int count = CPU_COUNT_S(size, set.get());
      return count > 0 ? count : 1;
    }
    // The kernel answers EINVAL when the set cannot hold every CPU it could run on.
    if (errno != EINVAL) return 1;
  }
  return 1;
}

int64_t logicalCpus() {
  return cpusInAffinity(
      [](size_t size, cpu_set_t* set) { return ::sched_getaffinity(0, size, set); });
}

}  // namespace dravel::platform
