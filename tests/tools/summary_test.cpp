#include "tools/summary.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace dravel::tools {
namespace {

struct SummaryCase {
  int64_t files;
  double bytes;
  double seconds;
  std::string expected;
};

TEST(SummaryLine, SaysTheFilesTheSizeAndTheSpeed) {
  const SummaryCase cases[] = {
      // An empty run, and a run that took no measurable time: the speed is 0.
      {0, 0, 0, "transferred 0 files, 0 bytes (0.00 bytes/sec)"},
      {2, 100, 0, "transferred 2 files, 100 bytes (0.00 bytes/sec)"},
      {1, 100, 3, "transferred 1 files, 100 bytes (33.33 bytes/sec)"},
      // The size is truncated, not rounded.
      {1, 999.9, 1, "transferred 1 files, 999 bytes (999.90 bytes/sec)"},
      // Exactly 1048576 is still bytes; one more is mb, for the size and the speed alike.
      {3, 1048576, 1, "transferred 3 files, 1048576 bytes (1048576.00 bytes/sec)"},
      {3, 1048577, 1, "transferred 3 files, 1 mb (1.00 mb/s)"},
      {1, 3145728, 2, "transferred 1 files, 3 mb (1.50 mb/s)"},
      // mb for the size with bytes/sec for the speed: a slow run of a large file.
      {1, 6186598.4, 10, "transferred 1 files, 5 mb (618659.84 bytes/sec)"},
      {2000, 1e12, 1.5, "transferred 2000 files, 953674 mb (635782.88 mb/s)"},
  };
  for (const SummaryCase& c : cases) {
    EXPECT_EQ(summaryLine(c.files, c.bytes, c.seconds), c.expected)
        << c.files << " | " << c.bytes << " | " << c.seconds;
  }
}

struct FixedCase {
  double value;
  std::string expected;
};

TEST(FixedTwo, RoundsCorrectlyToTwoDigits) {
  const FixedCase cases[] = {
      {0, "0.00"},
      // Exact ties go to the even digit.
      {0.125, "0.12"},
      {0.375, "0.38"},
      // The nearest doubles to these lie below and above the tie.
      {2.675, "2.67"},
      {0.005, "0.01"},
      {1048576, "1048576.00"},
      // No exponent, however large.
      {1e20, "100000000000000000000.00"},
  };
  for (const FixedCase& c : cases) EXPECT_EQ(fixedTwo(c.value), c.expected) << c.value;
}

}  // namespace
}  // namespace dravel::tools
