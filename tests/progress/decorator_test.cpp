// The texts of the decorators: elapsed time and percentage.

#include "progress/decorator.h"

#include <gtest/gtest.h>

#include "progress/line.h"

namespace dravel::progress {
namespace {

using std::chrono::milliseconds;

// Milliseconds are cut, not rounded, so 59'900 reads "59s". Hours are the largest unit and never
// turn into days: 93'784'000 gives "26h3m4s". A negative time reads "0s".
TEST(ElapsedText, CutsDownToWholeSecondsInThreeForms) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0s"},
      {999, "0s"},
      {59'900, "59s"},
      {60'000, "1m0s"},
      {725'000, "12m5s"},
      {3'599'999, "59m59s"},
      {3'600'000, "1h0m0s"},
      {3'725'000, "1h2m5s"},
      {93'784'000, "26h3m4s"},
      {-5'000, "0s"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(elapsedText(milliseconds(ms)), text) << ms;
}

// The eighths land on exact halves: 12.5 goes down to 12, 37.5 up to 38 and 62.5 down to 62. A
// total of zero or less gives "0 %", and a current above the total stays at 100.
TEST(PercentageText, RoundsHalvesToEven) {
  struct Case {
    int64_t current;
    int64_t total;
    const char* text;
  };
  const Case cases[] = {
      {45, 100, "45 %"},   {1, 8, "12 %"}, {3, 8, "38 %"}, {5, 8, "62 %"},
      {0, 0, "0 %"},       {5, 0, "0 %"},  {3, -1, "0 %"}, {100, 100, "100 %"},
      {150, 100, "100 %"}, {1, 3, "33 %"}, {2, 3, "67 %"}, {0, 100, "0 %"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percentageText(c.current, c.total), c.text) << c.current << "/" << c.total;
  }
}

// The bounds use two of the columns, so 6 leave 4 cells: 1/8 fills 0.5, rounded up to the tip
// alone. Below two columns the body is empty.
TEST(RunningBody, FillsHalvesAwayFromZero) {
  const BarStyle style{"[", "=", ">", ".", "]"};
  struct Case {
    int64_t current;
    int64_t total;
    int columns;
    const char* body;
  };
  const Case cases[] = {
      {0, 10, 1, ""},        {5, 10, 2, "[]"},      {0, 10, 6, "[....]"},
      {1, 8, 6, "[>...]"},   {3, 8, 6, "[=>..]"},   {10, 10, 6, "[===>]"},
      {50, 10, 6, "[===>]"}, {-3, 10, 6, "[....]"}, {4, 0, 6, "[....]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runningBody(style, c.current, c.total, c.columns), c.body)
        << c.current << "/" << c.total << " in " << c.columns;
  }
}

}  // namespace
}  // namespace dravel::progress
