// Which of the mount's threads read the kernel's requests. The kernel hands
// each request to the thread that has waited longest in its read, so with
// every idle thread reading, requests that come one after another (the
// lookups of a path) take turns over all of them, and each wakes a thread
// that has slept longest. So only a few threads read while the others wait
// parked; one of those is sent to read when no reading thread is left, and
// one that stays parked for an idle spell ends, giving back its memory.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace peekfs::mount {

// Safe for concurrent use.
class ReaderTurns {
 public:
  // What a thread does after awaitTurn().
  enum class Turn {
    kRead,    // read the next request
    kStop,    // end: stop() was called
    kRetire,  // end: parked for the idle time, so not needed now
  };

  // REQUIRES: readers >= 1: threads kept reading while the rest are parked;
  // idle > 0: how long a parked thread waits before it retires (a thread
  // holds its stack and buffers while it waits).
  ReaderTurns(int readers, std::chrono::milliseconds idle) : readers_(readers), idle_(idle) {}

  // Before a read: waits while enough other threads read.
  [[nodiscard]] Turn awaitTurn();
  // After a read returned (with a request or not): when no thread is left
  // reading, a parked one is sent to read, so that a request that waits for
  // the helper never keeps the next one unread. Gives true when there was
  // none to send (none parked, or all retired): then the caller should start
  // another thread.
  bool readDone();
  // Ends every parked thread's wait; awaitTurn() gives kStop from now on.
  void stop();

 private:
  bool tryTakeTurn();

  const int readers_;
  const std::chrono::milliseconds idle_;
  std::atomic<int> reading_{0};
  std::atomic<int> parked_{0};
  std::atomic<bool> stopped_{false};
  std::mutex lock_;  // for parking only
  std::condition_variable changed_;
};

}  // namespace peekfs::mount
