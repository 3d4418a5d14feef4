#pragma once

// The multi-bar progress renderer: a container of bars drawn live while its output is a
// terminal. Bars change only through the operations below, which are safe from any thread.
//
// While the bars are live the container is the log's line sink: a log line queues the erase of
// the frame on screen (counting the rows a narrower terminal re-flowed it onto) and the line,
// and the renderer queues the next frame below it. A frame holds at most rows - 1 lines, so
// that its last line feed never scrolls, and every erase starts with a carriage return, since
// the echo of a key typed meanwhile (Ctrl-Z's ^Z) may have moved the cursor. In the background
// of its terminal (`bg`, or started with `&`) the renderer lays frames out but queues none and
// forgets the frame on screen; lines are written where the cursor stands, and back in the
// foreground the frames start afresh below them. A stop of the job does the same: the frame on
// screen is forgotten (the shell writes below it), no frame is queued until the job goes on (a
// final frame waits at most 1 s for it), and what was queued is let out for at most 500 ms
// before the transfers and dravel stop, so that no frame is cut. A frame other than the final
// one and the stop report's is left out while the terminal is behind: the next one catches up.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <latch>
#include <memory>
#include <optional>
#include <vector>

#include "progress/decorator.h"

namespace dravel::progress {

class Container;
class Bar;

// Where and how a container draws. The defaults are the program's: stdout, the run's colour
// switch, a redraw every 150 ms (newProgressContainer without options also applies the run's
// cursor switch to `live`).
struct ContainerOptions {
  int fd = STDOUT_FILENO;
  std::optional<bool> colour;  // the run's colour switch when unset
  std::chrono::milliseconds period{150};
  bool live = true;  // false: nothing is drawn even on a terminal, as on a file or a pipe
};

// Everything a bar is added with.
struct BarOptions {
  int64_t total = 0;
  BarStyle style;
  int64_t priority = 0;  // lower is drawn higher up
  std::string completedBody;
  std::vector<Decorator> prepend;
  std::vector<Decorator> append;
};

// A container that draws on stdout, bound to `filesLeft` (one count per worker); nothing is
// drawn on a terminal whose TERM says it cannot move the cursor.
std::unique_ptr<Container> newProgressContainer(std::latch& filesLeft);
// The same, drawing on `options.fd`. Draws (and starts its renderer thread) only when that is
// a terminal and `options.live` is set; otherwise writes nothing at all.
std::unique_ptr<Container> newProgressContainer(std::latch& filesLeft, ContainerOptions options);

// Adds a bar with current 0; it belongs to the container and is drawn from the next redraw.
Bar& addBar(Container& container, BarOptions options);

// Adds 1 to the bar's current value; completes it when it reaches a total above 0.
void incrementBar(Bar& bar);
// Sets the bar's current value; completes it when it reaches a total above 0.
void setBarValue(Bar& bar, int64_t value);
// Ends a bar without completing it: it keeps its running form and last values, no longer
// holds up the wait and takes no further updates.
void abortBar(Bar& bar);

// Waits until `filesLeft` counts down to 0, then for every bar with a total above 0 to complete (or
// be aborted), draws the final frame and stops the renderer. Nothing is written afterwards.
void waitProgressContainer(Container& container);

// For a run that is being stopped (the ending claimed, see log::claimEnding): draws every bar once
// as it stands, below the last line written, and stops the renderer; the lines after it go below
// it. A container that has drawn its final frame already, or that does not draw, writes nothing.
void drawStoppedFrame(Container& container);

}  // namespace dravel::progress

// Destroys a container (its type stays hidden); one that was not waited on stops drawing
// without a final frame.
template <>
struct std::default_delete<dravel::progress::Container> {
  void operator()(dravel::progress::Container* container) const;
};
