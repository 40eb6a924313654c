#include "session/reader_role.h"

#include <utility>

namespace peekfs {

uint64_t ReaderRole::beginInline() {
  // Only the reader writes a new number, so it may read the last one as it likes.
  uint64_t running = (((inline_.load(std::memory_order_relaxed) >> 2) + 1) << 2) | kRunning;
  inline_.store(running);
  if (standbyAsleep_.load()) wakeStandby();
  return running;
}

bool ReaderRole::endInline(uint64_t token) {
  return inline_.compare_exchange_strong(token, token & ~kRunning);
}

void ReaderRole::wakeStandby() {
  {
    std::lock_guard lock(lock_);
    standbyAsleep_.store(false);
  }
  changed_.notify_all();
}

bool ReaderRole::standBy() {
  std::unique_lock lock(lock_);
  if (standby_ || ended_) return false;
  standby_ = true;
  uint64_t seen = inline_.load();
  int quiet = 0;
  while (!ended_) {
    if (quiet >= kQuietTicks) {
      // The store and the load pair with the reader's store and load: either
      // the reader sees this standby asleep and wakes it, or the standby sees
      // its request and stays up.
      standbyAsleep_.store(true);
      if (inline_.load() == seen) {
        changed_.wait(lock, [&] { return ended_ || !standbyAsleep_.load(); });
      }
      standbyAsleep_.store(false);
      quiet = 0;
      seen = inline_.load();
      continue;
    }
    changed_.wait_for(lock, tick_, [&] { return ended_; });
    if (ended_) break;
    uint64_t now = inline_.load();
    // (A request already taken over is no longer the reader's.)
    if (now == seen && (now & (kRunning | kTaken)) == kRunning &&
        inline_.compare_exchange_strong(now, now | kTaken)) {
      // The reader has run this request for a whole tick: the caller reads
      // in its place, and a new standby is wanted.
      standby_ = false;
      return true;
    }
    quiet = now == seen ? quiet + 1 : 0;
    seen = now;
  }
  standby_ = false;
  return false;
}

void ReaderRole::end(Status status) {
  {
    std::lock_guard lock(lock_);
    ended_ = true;
    endStatus_ = std::move(status);
  }
  changed_.notify_all();
  endedCv_.notify_all();
}

Status ReaderRole::awaitEnd() {
  std::unique_lock lock(lock_);
  endedCv_.wait(lock, [&] { return ended_; });
  return std::move(endStatus_);
}

}  // namespace peekfs
