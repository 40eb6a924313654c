/*
 * One thread, started by the constructor, alternates between waiting and running the task, while
 * stop_ and nudged_, both guarded by lock_, tell it when to wake early.
 */
#include "client/mount/sweeper.h"

namespace peekfs::mount {

Sweeper::Sweeper(std::chrono::milliseconds interval, std::chrono::milliseconds gap,
                 std::function<void()> task) {
  thread_ = std::thread([this, interval, gap, task = std::move(task)] {
    std::unique_lock lock(lock_);
    for (;;) {
      stopped_.wait_for(lock, interval, [this] { return stop_ || nudged_; });
      if (stop_) return;
      // Cleared before the task runs, so a nudge that arrives during the run or the gap is kept
      // and starts another run once the gap ends.
      nudged_ = false;
      lock.unlock();
      task();
      lock.lock();
      if (stopped_.wait_for(lock, gap, [this] { return stop_; })) return;
    }
  });
}

Sweeper::~Sweeper() {
  {
    std::lock_guard guard(lock_);
    stop_ = true;
  }
  stopped_.notify_all();
  thread_.join();
}

void Sweeper::nudge() {
  {
    std::lock_guard guard(lock_);
    if (nudged_) return;
    nudged_ = true;
  }
  stopped_.notify_all();
}

}  // namespace peekfs::mount
