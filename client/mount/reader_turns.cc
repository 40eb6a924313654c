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

ReaderTurns::Turn ReaderTurns::awaitTurn() {
  if (stopped_.load()) return Turn::kStop;
  if (tryTakeTurn()) return Turn::kRead;
  std::unique_lock lock(lock_);
  parked_.fetch_add(1);
  bool took = false;
  bool woken =
      changed_.wait_for(lock, idle_, [&] { return stopped_.load() || (took = tryTakeTurn()); });
  parked_.fetch_sub(1);
  if (took) return Turn::kRead;
  if (woken) return Turn::kStop;
  // One more look once no longer counted as parked: a readDone() that left
  // no thread reading either saw this one parked, and lowered `reading_`
  // before, which this look sees; or it sees none parked and has another
  // thread started.
  return tryTakeTurn() ? Turn::kRead : Turn::kRetire;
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
