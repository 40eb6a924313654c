#include "client/mount/reader_turns.h"

namespace peekfs::mount {

// Every request passes here twice, so a turn is taken and handed back with
// atomics alone; the lock is for parking. The counters are sequentially
// consistent: a thread that parks counts itself in `parked_` before it looks
// at `reading_` again, and readDone() lowers `reading_` before it looks at
// `parked_`, so one of the two always sees the other.

bool ReaderTurns::tryTakeTurn() {
  int now = reading_.load();
  while (now < readers_) {
    if (reading_.compare_exchange_weak(now, now + 1)) return true;
  }
  return false;
}

bool ReaderTurns::awaitTurn() {
  if (stopped_.load()) return false;
  if (tryTakeTurn()) return true;
  std::unique_lock lock(lock_);
  parked_.fetch_add(1);
  bool took = false;
  changed_.wait(lock, [&] { return stopped_.load() || (took = tryTakeTurn()); });
  parked_.fetch_sub(1);
  return took;
}

bool ReaderTurns::readDone() {
  if (reading_.fetch_sub(1) != 1) return false;
  if (parked_.load() == 0) return true;
  // Taken and dropped so that a thread between its check and its wait is
  // either waiting now (and is woken) or checks after the change above.
  { std::lock_guard guard(lock_); }
  changed_.notify_one();
  return false;
}

void ReaderTurns::stop() {
  {
    std::lock_guard guard(lock_);
    stopped_.store(true);
  }
  changed_.notify_all();
}

}  // namespace peekfs::mount
