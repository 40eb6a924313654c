#include "client/mount/reader_turns.h"

namespace peekfs::mount {

bool ReaderTurns::awaitTurn() {
  std::unique_lock lock(lock_);
  ++parked_;
  changed_.wait(lock, [&] { return stopped_ || reading_ < readers_; });
  --parked_;
  if (stopped_) return false;
  ++reading_;
  return true;
}

void ReaderTurns::readDone() {
  bool sendOne;
  {
    std::lock_guard guard(lock_);
    --reading_;
    sendOne = reading_ == 0 && parked_ > 0;
  }
  if (sendOne) changed_.notify_one();
}

void ReaderTurns::stop() {
  {
    std::lock_guard guard(lock_);
    stopped_ = true;
  }
  changed_.notify_all();
}

}  // namespace peekfs::mount
