#include <condition_variable>
#include <deque>
#include <mutex>

#include "progress/progress.h"

namespace dravel::progress {

class Bar {
 public:
  Bar(Container& owner, int64_t total, int64_t priority)
      : owner_(owner), total_(total), priority_(priority) {}
  Container& owner_;
  int64_t total_;
  int64_t priority_;
  int64_t current_ = 0;
  bool completed_ = false;
  bool aborted_ = false;
};

class Container {
 public:
  explicit Container(std::latch& waitGroup) : waitGroup_(waitGroup) {}
  std::latch& waitGroup_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Bar> bars_;
};

namespace {

void update(Bar& bar, int64_t value, bool increment) {
  Container& container = bar.owner_;
  std::lock_guard lock(container.mutex_);
  if (bar.aborted_) return;
  bar.current_ = increment ? bar.current_ + 1 : value;
  if (bar.total_ > 0 && bar.current_ >= bar.total_) {
    bar.current_ = bar.total_;
    bar.completed_ = true;
    container.changed_.notify_all();
  }
}

}  // namespace

std::unique_ptr<Container> newProgressContainer(std::latch& waitGroup) {
  return std::make_unique<Container>(waitGroup);
}

Bar& addBar(Container& container, int64_t total, int64_t priority) {
  std::lock_guard lock(container.mutex_);
  return container.bars_.emplace_back(container, total, priority);
}

void incrementBar(Bar& bar) { update(bar, 0, true); }
void setBarValue(Bar& bar, int64_t value) { update(bar, value, false); }

void abortBar(Bar& bar) {
  std::lock_guard lock(bar.owner_.mutex_);
  bar.aborted_ = true;
  bar.owner_.changed_.notify_all();
}

void waitProgressContainer(Container& container) {
  container.waitGroup_.wait();
  std::unique_lock lock(container.mutex_);
  container.changed_.wait(lock, [&] {
    for (const Bar& bar : container.bars_) {
      if (bar.total_ > 0 && !bar.completed_ && !bar.aborted_) return false;
    }
    return true;
  });
}

}  // namespace dravel::progress
