#include "session/idle_trim.h"

#include <malloc.h>

#include <system_error>

namespace peekfs {

void IdleTrim::startLocked() {
  triedStart_ = true;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread: memory stays with the allocator, as without this class.
  }
}

void IdleTrim::stop() {
  std::thread ending;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    ending = std::move(thread_);
  }
  changed_.notify_all();
  if (ending.joinable()) ending.join();
}

void IdleTrim::busy() {
  std::lock_guard lock(mu_);
  ++running_;
  ++started_;
}

void IdleTrim::done() {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    --running_;
    first = !freed_;
    freed_ = true;
    if (!triedStart_ && !stopping_) startLocked();
  }
  // Only the first request to end after a trim wakes the trimming thread; it
  // then watches by itself until the session has been quiet long enough.
  if (first) changed_.notify_all();
}

void IdleTrim::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || freed_; });
    if (stopping_) return;
    // Trim after a whole quiet period with nothing running and nothing
    // started; activity meanwhile postpones it by another period.
    uint64_t seen = started_;
    bool stopped = changed_.wait_for(lock, kQuietPeriod, [&] { return stopping_; });
    if (stopped) return;
    if (running_ > 0 || started_ != seen) continue;
    freed_ = false;
    lock.unlock();
    if (release_) release_();
    malloc_trim(0);
    lock.lock();
  }
}

}  // namespace peekfs
