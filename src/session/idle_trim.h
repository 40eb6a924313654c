// Hands freed memory back to the system once the session has been idle for
// a moment. Buffers of busy periods stay for reuse (faulting fresh pages in
// for every large READ is slow); an idle helper keeps little.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace peekfs {

class IdleTrim {
 public:
  // How long the session must stay idle before memory is handed back.
  static constexpr std::chrono::milliseconds kQuietPeriod{200};

  // `release` hands back memory kept outside the heap; the heap is trimmed
  // after it.
  explicit IdleTrim(std::function<void()> release = {}) : release_(std::move(release)) {}
  ~IdleTrim() { stop(); }
  IdleTrim(const IdleTrim&) = delete;
  IdleTrim& operator=(const IdleTrim&) = delete;

  // Ends the trimming thread, which the first request to end starts (without
  // it, if it cannot be started, no memory is handed back and nothing else
  // changes). Safe to call more than once.
  void stop();

  // A request starts / has ended and freed its memory. Safe for concurrent
  // use. Neither wakes the trimming thread while it has a trim pending, so a
  // busy session pays it no hand-off per request.
  void busy();
  void done();

 private:
  void run();
  // REQUIRES: mu_ held.
  void startLocked();

  const std::function<void()> release_;
  std::mutex mu_;
  std::condition_variable changed_;
  size_t running_ = 0;       // guarded by mu_
  uint64_t started_ = 0;     // guarded by mu_: requests started so far
  bool freed_ = false;       // guarded by mu_: memory was freed since the last trim
  bool stopping_ = false;    // guarded by mu_
  bool triedStart_ = false;  // guarded by mu_
  std::thread thread_;       // guarded by mu_; joined by stop()
};

}  // namespace peekfs
