#include "progress/board.h"

#include <algorithm>
#include <limits>

#include "platform/terminal.h"

namespace dravel::progress {

Bar::Bar(Container* owner, BarOptions options)
    : owner_(owner),
      total_(options.total),
      priority_(options.priority),
      live_(std::make_unique<Live>()) {
  live_->style = std::move(options.style);
  live_->completedBody = std::move(options.completedBody);
  live_->prepend = std::move(options.prepend);
  live_->append = std::move(options.append);
  live_->elapsedShown.resize(live_->prepend.size() + live_->append.size());
}

Board::Board(bool releaseOnCompletion) : releaseOnCompletion_(releaseOnCompletion) {}

Board::Counts Board::countsOf(const Bar& bar) const {
  const bool ended = bar.completed_ || bar.aborted_ || bar.released_;
  Counts counts;
  counts.pending = (bar.total_ > 0 && !ended) ? 1 : 0;
  counts.running = ended ? 0 : 1;
  counts.awaitingRelease = (bar.completed_ && !bar.released_) ? 1 : 0;
  return counts;
}

// Every change of a bar's state goes through here, so the three counts stay true.
template <typename Change>
void Board::change(Bar& bar, Change&& apply) {
  const Counts before = countsOf(bar);
  apply();
  const Counts after = countsOf(bar);
  pending_ = pending_ - before.pending + after.pending;
  running_ = running_ - before.running + after.running;
  awaitingRelease_ = awaitingRelease_ - before.awaitingRelease + after.awaitingRelease;
}

Bar& Board::add(Container* owner, BarOptions options) {
  Bar& bar = bars_.emplace_back(owner, std::move(options));
  // Bars mostly come in priority order, so the new one moves back by a step or two at most;
  // it stops behind a bar of equal priority, so ties go to the bar added first.
  order_.push_back(&bar);
  for (size_t at = order_.size() - 1; at > 0; --at) {
    Bar* before = order_[at - 1];
    if (before->priority_ <= bar.priority_) break;
    std::swap(order_[at - 1], order_[at]);
  }
  drawable_.push_back(&bar);
  const Counts counts = countsOf(bar);
  pending_ += counts.pending;
  running_ += counts.running;
  awaitingRelease_ += counts.awaitingRelease;
  return bar;
}

void Board::update(Bar& bar, int64_t value) {
  if (bar.released_ || bar.aborted_) return;
  change(bar, [&] {
    bar.current_ = value;
    if (bar.total_ > 0 && bar.current_ >= bar.total_) {
      bar.current_ = bar.total_;
      bar.completed_ = true;
      if (releaseOnCompletion_) {
        bar.released_ = true;
        // Nothing will ever draw it: its decorators are not needed any more.
        bar.live_.reset();
      }
    }
  });
}

void Board::increment(Bar& bar) {
  if (bar.current_ == std::numeric_limits<int64_t>::max()) return;
  update(bar, bar.current_ + 1);
}

void Board::setValue(Bar& bar, int64_t value) { update(bar, value); }

void Board::abort(Bar& bar, Clock::time_point now) {
  if (bar.released_ || bar.aborted_ || bar.completed_) return;
  change(bar, [&] {
    bar.aborted_ = true;
    bar.abortedAt_ = now;
  });
}

void Board::releaseAll() {
  for (Bar& bar : bars_) {
    change(bar, [&] { bar.released_ = true; });
  }
}

EvaluatedLine Board::evaluate(Bar& bar, Clock::time_point now) {
  Bar::Live& live = *bar.live_;
  EvaluatedLine line;
  line.completed = bar.completed_;
  line.current = bar.current_;
  line.total = bar.total_;
  line.style = &live.style;
  if (bar.completed_) line.completedBody = live.completedBody;
  line.prependCount = live.prepend.size();
  line.segments.reserve(live.prepend.size() + live.append.size());
  // An aborted bar shows its running form as it was when it ended.
  const Clock::time_point shownAt = bar.aborted_ ? bar.abortedAt_ : now;

  size_t index = 0;
  auto evaluateOne = [&](const Decorator& decorator) {
    Segment segment;
    segment.rule = decorator.rule;
    segment.minimumWidth = decorator.minimumWidth;
    if (bar.completed_ && decorator.completedText) {
      segment.text = *decorator.completedText;
    } else {
      switch (decorator.source) {
        case Source::kText:
          segment.text = decorator.text;
          break;
        case Source::kElapsed:
          if (!bar.completed_) live.elapsedShown[index] = elapsedText(shownAt - decorator.start);
          segment.text = live.elapsedShown[index];
          break;
        case Source::kPercentage:
          segment.text = percentageText(bar.current_, bar.total_);
          break;
        case Source::kCounters:
          segment.text = std::to_string(bar.current_) + " / " + std::to_string(bar.total_);
          break;
      }
      segment.finish = decorator.colour;
    }
    if (bar.completed_ && decorator.completedFunction) segment.finish = decorator.completedFunction;
    segment.width = platform::displayWidth(segment.text);
    line.segments.push_back(std::move(segment));
    ++index;
  };
  for (const Decorator& decorator : live.prepend) evaluateOne(decorator);
  for (const Decorator& decorator : live.append) evaluateOne(decorator);
  return line;
}

void Board::freeze(Bar& bar, EvaluatedLine& line) {
  bar.frozen_ = FrozenLine(line);
  bar.live_.reset();
  Columns own;
  own.include(line);
  frozenColumns_.include(own);
}

void Board::appendFrozen(const Bar& bar, const Columns& widths, int columns, bool colour,
                         size_t& next, std::vector<LaidOutLine>& nowLaidOut, std::string& out) {
  // Bars keep their order among each other (a new one is only put in between), so the lines
  // of the last frame come up in the same order: the search goes on where the last one ended.
  const auto begin = laidOut_.begin() + static_cast<std::ptrdiff_t>(next);
  const auto found = std::find_if(begin, laidOut_.end(),
                                  [&](const LaidOutLine& line) { return line.bar == &bar; });
  if (found != laidOut_.end()) {
    out += found->bytes;
    next = static_cast<size_t>(found - laidOut_.begin()) + 1;
    nowLaidOut.push_back(std::move(*found));
    return;
  }
  const size_t from = out.size();
  layoutLine(bar.frozen_.line(), widths, columns, colour, out);
  nowLaidOut.push_back({&bar, out.substr(from)});
}

Frame Board::draw(Clock::time_point now, int columns, int rows, bool colour) {
  // Only bars whose texts can still change are evaluated; the frozen ones take part in the
  // column widths through frozenColumns_, which holds their widest own widths.
  std::vector<EvaluatedLine> evaluated;
  evaluated.reserve(drawable_.size());
  Columns widths = frozenColumns_;
  for (Bar* bar : drawable_) {
    if (!bar->live_) continue;  // released where nothing draws
    bar->evaluation_ = static_cast<int>(evaluated.size());
    evaluated.push_back(evaluate(*bar, now));
    widths.include(evaluated.back());
  }

  if (columns != laidOutColumns_ || colour != laidOutColour_ || widths != laidOutWidths_) {
    laidOut_.clear();
    laidOutColumns_ = columns;
    laidOutColour_ = colour;
    laidOutWidths_ = widths;
  }

  Frame frame;
  frame.text.reserve(lastFrameBytes_);
  // The frame keeps the terminal's last row free: its last line feed then never scrolls the
  // screen, which would push the frame's top line into the scrollback at every redraw.
  const size_t shown = std::min(order_.size(), static_cast<size_t>(std::max(rows - 1, 0)));
  std::vector<LaidOutLine> nowLaidOut;
  nowLaidOut.reserve(shown);
  size_t nextLaidOut = 0;
  for (size_t at = order_.size() - shown; at < order_.size(); ++at) {
    const Bar& bar = *order_[at];
    if (bar.evaluation_ >= 0) {
      layoutLine(evaluated[static_cast<size_t>(bar.evaluation_)], widths, columns, colour,
                 frame.text);
    } else {
      appendFrozen(bar, widths, columns, colour, nextLaidOut, nowLaidOut, frame.text);
    }
    ++frame.lines;
  }
  laidOut_ = std::move(nowLaidOut);
  lastFrameBytes_ = frame.text.size();

  // This redraw counts towards the release of completed bars: at the second one after its
  // completion a bar is released, and its texts are kept in their small frozen form.
  std::vector<Bar*> stillDrawable;
  stillDrawable.reserve(drawable_.size());
  for (Bar* bar : drawable_) {
    if (!bar->live_) continue;
    if (bar->completed_ && !bar->released_ && ++bar->redrawsSinceCompletion_ >= 2) {
      change(*bar, [&] { bar->released_ = true; });
    }
    if (bar->completed_ && bar->released_) {
      freeze(*bar, evaluated[static_cast<size_t>(bar->evaluation_)]);
    } else {
      stillDrawable.push_back(bar);
    }
    bar->evaluation_ = -1;
  }
  drawable_ = std::move(stillDrawable);
  return frame;
}

}  // namespace dravel::progress
