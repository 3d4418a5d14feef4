#include "progress/decorator.h"

#include <algorithm>
#include <cmath>

namespace dravel::progress {

Decorator textDecorator(std::string shown) {
  Decorator decorator;
  decorator.text = std::move(shown);
  return decorator;
}

Decorator elapsedDecorator(Clock::time_point start) {
  Decorator decorator;
  decorator.source = Source::kElapsed;
  decorator.start = start;
  return decorator;
}

Decorator percentageDecorator() {
  Decorator decorator;
  decorator.source = Source::kPercentage;
  return decorator;
}

Decorator countersDecorator() {
  Decorator decorator;
  decorator.source = Source::kCounters;
  return decorator;
}

std::string elapsedText(Clock::duration elapsed) {
  const int64_t seconds =
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  if (seconds < 60) return std::to_string(seconds) + "s";
  if (seconds < 3600) {
    return std::to_string(seconds / 60) + "m" + std::to_string(seconds % 60) + "s";
  }
  return std::to_string(seconds / 3600) + "h" + std::to_string(seconds / 60 % 60) + "m" +
         std::to_string(seconds % 60) + "s";
}

std::string percentageText(int64_t current, int64_t total) {
  int64_t percent = 0;
  if (total > 0 && current >= total) {
    percent = 100;
  } else if (total > 0) {
    // nearbyint rounds in the default mode, to nearest with halves to even. A value below 0
    // reads 0: the ratio is clamped before it becomes an integer, which it may not overflow.
    percent = static_cast<int64_t>(std::nearbyint(
        std::clamp(100.0 * static_cast<double>(current) / static_cast<double>(total), 0.0, 100.0)));
  }
  return std::to_string(percent) + " %";
}

}  // namespace dravel::progress
