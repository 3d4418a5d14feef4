#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "log/log.h"
#include "log/output.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "progress/board.h"
#include "progress/progress.h"

namespace dravel::progress {

namespace {

// Starts a line at the start of the terminal's line and clears what is left on it.
constexpr std::string_view kLineStartOverCut = "\r\x1b[K";

// How long a stop of the job (Ctrl-Z) waits for the bytes queued before it to be written: a
// terminal that takes nothing in that time gets the rest once the job goes on.
constexpr std::chrono::milliseconds kStopGrace{500};
// How long the final frame waits for a stop that has begun to be over: longer than the stop
// takes to come, short enough for an ending that joins the renderer meanwhile.
constexpr std::chrono::milliseconds kFinalFrameHold{1000};

}  // namespace

// Lock order: the log's lock, then mutex_, then outputMutex_, then the output's own; the
// job-stop hooks run under the signal thread's lock for them and take outputMutex_ alone. The
// renderer never holds mutex_ while it queues a frame, and never calls the log; nothing here
// waits for the terminal: frames and lines are queued on the output, whose thread writes them.
class Container {
 public:
  Container(std::latch& filesLeft, ContainerOptions options);
  ~Container();

  Bar& add(BarOptions options);
  template <typename Update>
  void update(Update&& apply);
  void wait();
  void drawStoppedFrame();

 private:
  // Writes a log line over the bars: erases the last frame, writes the line, and lets the
  // next frame start below it. Called by the log under its own lock.
  class LineAbove : public log::LineSink {
   public:
    explicit LineAbove(Container& container) : container_(container) {}
    void writeLine(std::string_view line) override;
    void endLive(bool cut) override;

   private:
    Container& container_;
  };

  void render();
  // Draws one frame (the final one when `last`); false when the display has failed and stopped.
  bool redraw(std::unique_lock<std::mutex>& lock, bool last);
  // Queues a frame laid out for `columns` over the last one, under outputMutex_ (`output`);
  // false when the output has stopped after a failed write. Queues nothing once the run is
  // ending or while the job runs in the background, and leaves out a frame that is not the
  // `last` while the terminal is behind (the next one catches up) or while the job is being
  // stopped; the `last` waits for such a stop, for a bounded time.
  bool writeFrame(std::unique_lock<std::mutex>& output, Frame frame, int columns, bool last);
  // The job stops (Ctrl-Z): no frame is queued any more, and what was queued is let out for
  // a bounded time, so that no frame is cut. Below the last frame the shell writes its lines:
  // the next frame starts afresh below them. On the signal thread.
  void holdForStop();
  // The job goes on, in the foreground or the background: frames are drawn again where that
  // is the foreground.
  void releaseAfterStop();
  void stopRenderer(bool finalFrame);
  // The sequences that erase the frame now on screen, on a terminal now `columns` wide (0 when
  // its width cannot be read). Called under outputMutex_.
  std::string eraseShown(int columns) const;

  std::latch& filesLeft_;
  const int fd_;
  const bool colour_;
  const std::chrono::milliseconds period_;
  const bool terminal_;
  // The output frames and lines go through: the run's stdout, or one of the container's own
  // for another descriptor.
  std::unique_ptr<log::Output> ownOutput_;
  log::Output& output_;

  std::mutex mutex_;
  std::condition_variable changed_;  // wakes the waiter and the renderer
  Board board_;                      // guarded by mutex_
  bool stop_ = false;                // guarded by mutex_
  bool finalFrame_ = false;          // guarded by mutex_
  bool installed_ = false;           // the line sink and the job hooks point here; by mutex_

  std::mutex outputMutex_;
  // Guarded by outputMutex_: the frame now on screen and the width it was laid out for.
  Frame shown_;
  int shownColumns_ = 0;
  // Guarded by outputMutex_: set once the run ends, after which the renderer writes nothing;
  // cutLines_ when the terminal may have thrown away part of the frame on screen.
  bool ended_ = false;
  bool cutLines_ = false;
  // Guarded by outputMutex_: the job is being stopped, from holdForStop to releaseAfterStop.
  bool held_ = false;
  std::condition_variable released_;  // wakes a final frame that waits for the stop to be over

  LineAbove lineAbove_{*this};
  bool sinkInstalled_ = false;
  bool hooksInstalled_ = false;
  std::thread renderer_;
};

Container::Container(std::latch& filesLeft, ContainerOptions options)
    : filesLeft_(filesLeft),
      fd_(options.fd),
      colour_(options.colour.value_or(platform::colorEnabled())),
      period_(options.period),
      terminal_(options.live && platform::isTerminal(options.fd)),
      ownOutput_(fd_ == STDOUT_FILENO ? nullptr : std::make_unique<log::Output>(fd_)),
      output_(ownOutput_ ? *ownOutput_ : log::standardOutput()),
      board_(!terminal_) {
  if (!terminal_) return;
  // The thread first: the log's lines and the job's stops are handed to this container only
  // once it can draw. A system that gives no thread leaves the run without a display, as on a
  // pipe: nothing is drawn and a completed bar is released at once.
  try {
    renderer_ = std::thread([this] { render(); });
  } catch (const std::system_error& error) {
    board_ = Board(true);
    stop_ = true;
    log::Warning("cannot start the progress display: the run goes on without it", {error.what()});
    return;
  }
  log::installLineSink(&lineAbove_);
  sinkInstalled_ = true;
  platform::setJobStopHooks({[this] { holdForStop(); }, [this] { releaseAfterStop(); }});
  hooksInstalled_ = true;
  {
    std::lock_guard lock(mutex_);
    installed_ = true;
  }
  changed_.notify_all();
}

Container::~Container() {
  stopRenderer(false);
  // Also after the stop report, which stops the renderer on its own: no hook may outlive this.
  if (hooksInstalled_) platform::setJobStopHooks({});
}

Bar& Container::add(BarOptions options) {
  std::lock_guard lock(mutex_);
  return board_.add(this, std::move(options));
}

template <typename Update>
void Container::update(Update&& apply) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    const size_t pending = board_.pending();
    apply(board_);
    wake = board_.pending() != pending || board_.wantsRedrawNow();
  }
  if (wake) changed_.notify_all();
}

void Container::wait() {
  filesLeft_.wait();
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return board_.pending() == 0; });
  }
  stopRenderer(true);
}

void Container::stopRenderer(bool finalFrame) {
  {
    std::lock_guard lock(mutex_);
    if (stop_) return;
    stop_ = true;
    finalFrame_ = finalFrame;
  }
  changed_.notify_all();
  if (renderer_.joinable()) renderer_.join();
  // No renderer lock is held here: the log takes its own lock first.
  if (sinkInstalled_) log::installLineSink(nullptr);
}

void Container::render() {
  std::unique_lock lock(mutex_);
  // A frame drawn before the line sink is there would be left standing under the next line.
  changed_.wait(lock, [&] { return installed_ || stop_; });
  for (;;) {
    const auto next = Clock::now() + period_;
    changed_.wait_until(lock, next, [&] { return stop_ || board_.wantsRedrawNow(); });
    if (stop_) break;
    if (!redraw(lock, false)) return;
  }
  if (finalFrame_) redraw(lock, true);
  // The final frame stays: a later line is written below it, not over it.
  std::lock_guard output(outputMutex_);
  shown_ = Frame();
}

bool Container::redraw(std::unique_lock<std::mutex>& lock, bool last) {
  const std::optional<platform::TerminalSize> size = platform::terminalSize(fd_);
  bool written = false;
  if (size) {
    // Laid out also while nothing is drawn (the job in the background): the redraws count
    // for the release of completed bars, which the wait needs.
    Frame frame = board_.draw(Clock::now(), size->columns, size->rows, colour_);
    // Bars go on changing while the frame is written; only this thread writes frames, so
    // they reach the terminal in order.
    lock.unlock();
    {
      std::unique_lock output(outputMutex_);
      written = writeFrame(output, std::move(frame), size->columns, last);
    }
    lock.lock();
  }
  if (written) return true;
  // The display stops for good, silently; no bar may hold up the wait any more.
  board_.releaseAll();
  changed_.notify_all();
  return false;
}

bool Container::writeFrame(std::unique_lock<std::mutex>& output, Frame frame, int columns,
                           bool last) {
  if (held_) {
    if (!last) return true;
    // The stop comes within moments; once the job goes on (or the wait is over, which it is at
    // once after a long stop) the final frame is drawn as usual.
    released_.wait_for(output, kFinalFrameHold, [&] { return !held_; });
  }
  if (ended_) return true;
  if (output_.stopped()) return false;
  if (!platform::inForeground(fd_)) {
    // In the background the shell and other jobs write to the terminal: nothing is drawn over
    // them, and the frame left from before stays as it is. Back in the foreground the frames
    // start afresh below whatever the terminal shows then.
    shown_ = Frame();
    return true;
  }
  if (!last && output_.isBehind()) return true;
  output_.write(eraseShown(columns) + frame.text);
  shown_ = std::move(frame);
  shownColumns_ = columns;
  return true;
}

void Container::holdForStop() {
  {
    std::lock_guard output(outputMutex_);
    held_ = true;
    shown_ = Frame();
  }
  // Bytes queued from here on (lines) are whole lines; the frames wait.
  output_.drain(Clock::now() + kStopGrace);
}

void Container::releaseAfterStop() {
  {
    std::lock_guard output(outputMutex_);
    held_ = false;
  }
  released_.notify_all();
}

void Container::drawStoppedFrame() {
  std::unique_lock lock(mutex_);
  if (stop_ || !terminal_) return;
  // The renderer ends at its next wake-up without a frame of its own. The thread that stops
  // it joins it, and stopRenderer leaves a stopped renderer alone. The join is short whatever
  // the terminal does: the renderer only queues its frames, it never waits for a write.
  stop_ = true;
  lock.unlock();
  changed_.notify_all();
  if (renderer_.joinable()) renderer_.join();
  lock.lock();
  const std::optional<platform::TerminalSize> size = platform::terminalSize(fd_);
  if (!size) return;
  const Frame frame = board_.draw(Clock::now(), size->columns, size->rows, colour_);
  lock.unlock();
  std::lock_guard output(outputMutex_);
  // Nothing is drawn over what the shell and other jobs write while this job runs in the
  // background.
  if (!platform::inForeground(fd_)) return;
  // Below the last line, never over what the terminal may have thrown away; it stays, and the
  // lines after it go below.
  std::string bytes(kLineStartOverCut);
  bytes += frame.text;
  output_.write(bytes);
  shown_ = Frame();
}

void Container::LineAbove::endLive(bool cut) {
  std::lock_guard output(container_.outputMutex_);
  container_.ended_ = true;
  if (!cut) return;
  // How much of the frame reached the screen is unknown: it stays as it is, and nothing
  // moves up over it any more.
  container_.cutLines_ = true;
  container_.shown_ = Frame();
}

std::string Container::eraseShown(int columns) const {
  // A narrower terminal has re-flowed the frame's long lines onto more rows: moving up by its
  // lines alone would leave their upper parts standing above the next frame.
  return eraseLines(rowsTaken(shown_, shownColumns_, columns));
}

void Container::LineAbove::writeLine(std::string_view line) {
  const std::optional<platform::TerminalSize> size = platform::terminalSize(container_.fd_);
  const bool foreground = platform::inForeground(container_.fd_);
  std::lock_guard output(container_.outputMutex_);
  // A line from the background is written as any background job writes it, where the cursor
  // stands: what is above it is the shell's by now.
  if (!foreground) container_.shown_ = Frame();
  std::string bytes(container_.cutLines_ ? kLineStartOverCut : std::string_view());
  bytes += container_.eraseShown(size ? size->columns : 0);
  bytes += line;
  container_.output_.write(bytes);
  container_.shown_ = Frame();
}

std::unique_ptr<Container> newProgressContainer(std::latch& filesLeft) {
  ContainerOptions options;
  options.live = platform::cursorEnabled();
  return newProgressContainer(filesLeft, options);
}

std::unique_ptr<Container> newProgressContainer(std::latch& filesLeft, ContainerOptions options) {
  return std::make_unique<Container>(filesLeft, options);
}

Bar& addBar(Container& container, BarOptions options) { return container.add(std::move(options)); }

void incrementBar(Bar& bar) {
  bar.owner()->update([&](Board& board) { board.increment(bar); });
}

void setBarValue(Bar& bar, int64_t value) {
  bar.owner()->update([&](Board& board) { board.setValue(bar, value); });
}

void abortBar(Bar& bar) {
  const Clock::time_point now = Clock::now();
  bar.owner()->update([&](Board& board) { board.abort(bar, now); });
}

void waitProgressContainer(Container& container) { container.wait(); }

void drawStoppedFrame(Container& container) { container.drawStoppedFrame(); }

}  // namespace dravel::progress

void std::default_delete<dravel::progress::Container>::operator()(
    dravel::progress::Container* container) const {
  delete container;
}
