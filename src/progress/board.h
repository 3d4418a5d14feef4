#pragma once

// The renderer's thread-free core: the bars, their order and the column widths, and the
// laying out of one frame. The container adds the lock, the thread and the terminal.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "progress/line.h"
#include "progress/progress.h"

namespace dravel::progress {

// One bar: its values and either its live decorators or, once it can never change again, the
// texts of its last drawing.
class Bar {
 public:
  Bar(Container* owner, BarOptions options);

  Container* owner() const { return owner_; }

 private:
  friend class Board;

  // What a bar needs only while its texts can still change.
  struct Live {
    BarStyle style;
    std::string completedBody;
    std::vector<Decorator> prepend;
    std::vector<Decorator> append;
    std::vector<std::string> elapsedShown;  // the last text of each elapsed decorator
  };

  Container* owner_;
  int64_t total_;
  int64_t current_ = 0;
  int64_t priority_;
  Clock::time_point abortedAt_;
  bool completed_ = false;
  bool aborted_ = false;
  bool released_ = false;
  uint8_t redrawsSinceCompletion_ = 0;
  int evaluation_ = -1;  // index into the current redraw's evaluated lines
  std::unique_ptr<Live> live_;
  FrozenLine frozen_;  // set when live_ is dropped after the bar was released while drawn
};

// The bars of one container. Not thread-safe: the container calls it under its lock.
class Board {
 public:
  // `releaseOnCompletion`: nothing is drawn, so a completed bar is released at once.
  explicit Board(bool releaseOnCompletion);

  // Adds a bar with current 0 and returns it; it stays at this address.
  Bar& add(Container* owner, BarOptions options);

  // The update operations; a released or aborted bar ignores them.
  void increment(Bar& bar);
  void setValue(Bar& bar, int64_t value);
  // Ends a running bar without completing it; its elapsed texts stop at `now`.
  void abort(Bar& bar, Clock::time_point now);
  // Releases every bar at once without completing it (the display has stopped).
  void releaseAll();

  // Bars with a total above 0 that have not ended (completed, aborted or released).
  size_t pending() const { return pending_; }
  // True when a completed bar waits for its release while no bar runs any more: the
  // renderer then redraws at once instead of at the next period.
  bool wantsRedrawNow() const { return awaitingRelease_ > 0 && running_ == 0; }

  // Lays out one frame at the time `now` for a terminal of `columns` x `rows`: every bar
  // takes part in the column widths, the last `rows` - 1 bars in priority order are drawn (none
  // on a terminal of one row). Counts the redraw for the release of completed bars. Returns the
  // lines, each ending in "\n".
  Frame draw(Clock::time_point now, int columns, int rows, bool colour);

 private:
  struct Counts {
    size_t pending = 0;
    size_t running = 0;
    size_t awaitingRelease = 0;
  };

  Counts countsOf(const Bar& bar) const;
  template <typename Change>
  void change(Bar& bar, Change&& apply);
  void update(Bar& bar, int64_t value);
  EvaluatedLine evaluate(Bar& bar, Clock::time_point now);
  void freeze(Bar& bar, EvaluatedLine& line);

  // A frozen line drawn in the last frame, as it was laid out.
  struct LaidOutLine {
    const Bar* bar;
    std::string bytes;
  };
  // Appends `bar`'s frozen line to `out`, from laidOut_ at `next` or later when it holds the
  // line, and keeps its bytes in `nowLaidOut`.
  void appendFrozen(const Bar& bar, const Columns& widths, int columns, bool colour, size_t& next,
                    std::vector<LaidOutLine>& nowLaidOut, std::string& out);

  bool releaseOnCompletion_;
  std::deque<Bar> bars_;
  std::vector<Bar*> order_;     // every bar by priority; equal ones in the order added
  std::vector<Bar*> drawable_;  // bars whose lines are worked out afresh at each redraw
  Columns frozenColumns_;       // the widest own widths among frozen bars
  // The frozen lines of the last frame in the order drawn, laid out for these terminal
  // columns, colour switch and column widths; only while all three stay the same can a frozen
  // line's bytes be used again.
  std::vector<LaidOutLine> laidOut_;
  int laidOutColumns_ = -1;
  bool laidOutColour_ = false;
  Columns laidOutWidths_;
  size_t lastFrameBytes_ = 0;
  size_t pending_ = 0;
  size_t running_ = 0;
  size_t awaitingRelease_ = 0;
};

}  // namespace dravel::progress
