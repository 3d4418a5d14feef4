#pragma once

// The multi-bar progress renderer: a container of bars drawn live on stdout while it is a
// terminal. Bars change only through the operations below, which are safe from any thread.

#include <cstdint>
#include <latch>
#include <memory>

namespace dravel::progress {

class Container;
class Bar;

// A container that draws on stdout, bound to `waitGroup` (one count per worker).
std::unique_ptr<Container> newProgressContainer(std::latch& waitGroup);

// Adds a bar with current 0; it belongs to the container and is drawn from the next redraw.
// (Temporary form: the display work gives it its body style and decorators.)
Bar& addBar(Container& container, int64_t total, int64_t priority);

// Adds 1 to the bar's current value; completes it when it reaches a total above 0.
void incrementBar(Bar& bar);
// Sets the bar's current value; completes it when it reaches a total above 0.
void setBarValue(Bar& bar, int64_t value);
// Ends a bar without completing it: it keeps its running form and last values, no longer
// holds up the wait and takes no further updates.
void abortBar(Bar& bar);

// Waits for the bound wait group, then for every bar with a total above 0 to complete (or be
// aborted), draws the final frame and stops the renderer. Nothing is written afterwards.
void waitProgressContainer(Container& container);

}  // namespace dravel::progress
