/*
 * Builds the summary text, picking the units of size and speed independently, so one line may mix
 * them.
 */
#include "tools/summary.h"

#include <charconv>

namespace dravel::tools {

std::string fixedTwo(double value) {
  // Room for any finite double: sign, 309 digits, point and two decimals make 313.
  char text[400];
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 2);
  return std::string(text, result.ptr);
}

std::string summaryLine(int64_t files, double bytes, double seconds) {
  constexpr double kMebi = 1048576;
  // Exactly 2 to the power -20, so multiplying by it equals dividing by kMebi.
  constexpr double kPerMebi = 9.5367431640625e-7;
  const double speed = seconds > 0 ? bytes / seconds : 0;
  const bool speedInMebi = speed > kMebi;
  const bool sizeInMebi = bytes > kMebi;
  // 1572864 bytes give 1.5, shown as 1 mb.
  const auto size = static_cast<int64_t>(sizeInMebi ? bytes * kPerMebi : bytes);
  return "transferred " + std::to_string(files) + " files, " + std::to_string(size) + " " +
         (sizeInMebi ? "mb" : "bytes") + " (" + fixedTwo(speedInMebi ? speed * kPerMebi : speed) +
         " " + (speedInMebi ? "mb/s" : "bytes/sec") + ")";
}

}  // namespace dravel::tools
