#pragma once

// Bars shaped like the program's file bars and Total bar, built from the renderer's own
// decorators: the renderer's tests draw realistic lines without the transfer engine.

#include <cstdint>
#include <string_view>

#include "progress/board.h"
#include "progress/progress.h"

namespace dravel::testing {

// A file bar (`total` false) or the Total bar: "[info] > ", the name (a synchronised column
// for a file bar; for the Total bar a minimum width of its bytes plus one, then the counters),
// then two elapsed times from `start`, "|" and the percentage, all synchronised. Running names
// are red and completed ones green, the first elapsed time is yellow; on completion the second
// elapsed time empties, "|" blanks and the percentage becomes a check mark. The name is shown
// as given.
progress::BarOptions sampleBar(std::string_view name, int64_t max, int64_t priority, bool total,
                               progress::Clock::time_point start);

// Adds a sample bar with its clocks started now.
progress::Bar& addSampleBar(progress::Container& container, std::string_view name, int64_t max,
                            int64_t priority, bool total);

}  // namespace dravel::testing
