#pragma once

#include <cstdint>

namespace dravel::platform {

// The number of CPUs in the process's affinity mask, at least 1.
int64_t logicalCpus();

}  // namespace dravel::platform
