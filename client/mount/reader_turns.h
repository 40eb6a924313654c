// Which of the mount's threads read the kernel's requests. The kernel hands
// each request to the thread that has waited longest in its read, so with
// every idle thread reading, requests that come one after another (the
// lookups of a path) take turns over all of them, and each wakes a thread
// that has slept longest. So only a few threads read while the others wait
// parked; one of those is sent to read when no reading thread is left.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace peekfs::mount {

// Safe for concurrent use.
class ReaderTurns {
 public:
  // REQUIRES: readers >= 1: threads kept reading while the rest are parked.
  explicit ReaderTurns(int readers) : readers_(readers) {}

  // Before a read: waits while enough other threads read. Gives false once
  // stop() was called, and the thread should end.
  [[nodiscard]] bool awaitTurn();
  // After a read returned (with a request or not): when no thread is left
  // reading, a parked one is sent to read, so that a request that waits for
  // the helper never keeps the next one unread. Gives true when there was
  // none to send: then the caller should start another thread.
  bool readDone();
  // Ends every parked thread's wait; awaitTurn() gives false from now on.
  void stop();

 private:
  bool tryTakeTurn();

  const int readers_;
  std::atomic<int> reading_{0};
  std::atomic<int> parked_{0};
  std::atomic<bool> stopped_{false};
  std::mutex lock_;  // for parking only
  std::condition_variable changed_;
};

}  // namespace peekfs::mount
