#pragma once

// The run's bars as the user sees them: the Total bar and a bar per file, their texts, glyphs
// and colours.

#include <cstdint>
#include <string_view>

#include "progress/progress.h"

namespace dravel::tools {

// Adds the Total bar (`total` set) or a file bar to `barcontainer`.
progress::Bar& createProgressBar(progress::Container& barcontainer, std::string_view name,
                                 int64_t max, int64_t priority, bool total);

// What createProgressBar adds, with both elapsed-time clocks started at `start`; the name is
// shown through escapeForDisplay.
progress::BarOptions progressBarOptions(std::string_view name, int64_t max, int64_t priority,
                                        bool total, progress::Clock::time_point start);

// A colour for a bar's texts: an SGR code (31 red, 32 green, 33 yellow).
struct Colour {
  int code = 0;
};
// A text function that puts its argument into `colour` while the colour switch is on.
progress::TextFunction colorize(Colour colour);
// A text function that returns the empty text whatever its argument.
progress::TextFunction decolorize();

}  // namespace dravel::tools
