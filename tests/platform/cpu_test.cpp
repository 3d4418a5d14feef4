#include "platform/cpu.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace dravel::platform {
namespace {

// A host as a reader sees it: the kernel's mask holds `hostCpus` CPUs, of which the first
// `allowedCpus` are in the affinity; `failure` is the errno of a reader that cannot read.
struct FakeHost {
  size_t hostCpus;
  size_t allowedCpus;
  int failure = 0;
};

struct AffinityCase {
  const char* name;
  FakeHost host;
  int64_t expected;
  // The set sizes the reader is offered, in bytes, in order.
  std::vector<size_t> offeredSizes;
};

class CpusInAffinity : public testing::TestWithParam<AffinityCase> {};

TEST_P(CpusInAffinity, GrowsTheSetUntilTheHostFits) {
  const AffinityCase& test = GetParam();
  std::vector<size_t> offered;
  const int64_t count = cpusInAffinity([&](size_t size, cpu_set_t* set) {
    offered.push_back(size);
    if (test.host.failure != 0) {
      errno = test.host.failure;
      return -1;
    }
    if (size * 8 < test.host.hostCpus) {
      errno = EINVAL;
      return -1;
    }
    for (size_t cpu = 0; cpu < test.host.allowedCpus; ++cpu) CPU_SET_S(cpu, size, set);
    return 0;
  });
  EXPECT_EQ(count, test.expected);
  EXPECT_EQ(offered, test.offeredSizes);
}

std::vector<size_t> doublingSizes(size_t first, size_t last) {
  std::vector<size_t> sizes;
  for (size_t size = first; size <= last; size *= 2) sizes.push_back(size);
  return sizes;
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, CpusInAffinity,
    testing::Values(
        AffinityCase{"small", {16, 15}, 15, {128}},
        AffinityCase{"exactly1024", {1024, 1024}, 1024, {128}},
        AffinityCase{"just_above_1024", {1025, 1025}, 1025, {128, 256}},
        AffinityCase{"large_with_few_allowed", {8192, 3}, 3, {128, 256, 512, 1024}},
        AffinityCase{"large_all_allowed", {5000, 5000}, 5000, {128, 256, 512, 1024}},
        AffinityCase{"empty_mask", {16, 0}, 1, {128}},
        AffinityCase{"unreadable", {16, 16, EPERM}, 1, {128}},
        AffinityCase{"always_too_small", {~size_t{0}, 1}, 1, doublingSizes(128, size_t{1} << 17)}),
    [](const testing::TestParamInfo<AffinityCase>& info) { return std::string(info.param.name); });

// The real mask: a thread limited to some CPUs counts exactly those.
TEST(LogicalCpus, CountsTheCallingThreadsAffinity) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(logicalCpus(), CPU_COUNT(&all));

  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE && allowed.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &all)) allowed.push_back(cpu);
  }
  for (size_t limit = 1; limit <= allowed.size(); ++limit) {
    int64_t counted = 0;
    int status = -1;
    std::thread limited([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (size_t i = 0; i < limit; ++i) CPU_SET(allowed[i], &some);
      status = ::pthread_setaffinity_np(::pthread_self(), sizeof some, &some);
      counted = logicalCpus();
    });
    limited.join();
    ASSERT_EQ(status, 0);
    EXPECT_EQ(counted, static_cast<int64_t>(limit));
  }
}

}  // namespace
}  // namespace dravel::platform
