// Time-outs for blocking reads: a thread of its own watches the one reader
// of a connection, and interrupts its read(2) with a signal (base/interrupt.h)
// once the read's deadline has passed, or at once when asked to.
//
// A read that comes back in time costs the reader no system call besides the
// read itself: it publishes its deadline in shared words, and the watchdog
// sleeps until the deadline it knows of, or for a while when none is set.
// Only a read with an earlier deadline than the watchdog will wake up for
// costs a wake-up (a shorter time-out than the reads before it).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace peekfs::client {

class ReadWatchdog {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the watching thread; null when there is no thread to be had or
  // the interrupting signal cannot be used in this process.
  static std::unique_ptr<ReadWatchdog> start();
  // Stops the watching thread.
  ~ReadWatchdog();
  ReadWatchdog(const ReadWatchdog&) = delete;
  ReadWatchdog& operator=(const ReadWatchdog&) = delete;

  // The calling thread is about to block in a read until `deadline`.
  // REQUIRES: one reader at a time; the calling thread does not block the
  // interrupting signal (interruptibleHere()).
  void enter(Clock::time_point deadline);
  // The read has returned.
  void leave();
  // Interrupts the read now in progress, if any, until it has returned.
  // Safe for concurrent use.
  void interruptNow();

 private:
  ReadWatchdog() = default;
  void run();
  // Signals the reader of read number `generation` until it has left that
  // read (or the watchdog stops). REQUIRES: `lock` holds mu_; it is released
  // while pausing between signals.
  void interrupt(uint64_t generation, std::unique_lock<std::mutex>& lock);

  static int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

  // Odd while a read is in progress; each enter and leave adds one.
  std::atomic<uint64_t> generation_{0};
  std::atomic<int64_t> deadline_{0};  // of the read in progress (Clock ticks)
  std::atomic<int64_t> timeout_{0};   // what the last read allowed (Clock ticks)
  std::atomic<int> reader_{0};        // the thread id of the reader
  // When the watchdog wakes next by itself (Clock ticks).
  std::atomic<int64_t> wakeAt_{0};
  std::mutex mu_;
  std::condition_variable changed_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace peekfs::client
