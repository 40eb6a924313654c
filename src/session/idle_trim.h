// Hands freed memory back to the system once the session has been idle for
// a moment. Buffers of busy periods stay in the allocator for reuse (faulting
// fresh pages for every large READ is slow); an idle helper keeps little.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace peekfs {

class IdleTrim {
 public:
  // How long the session must stay idle before memory is handed back.
  static constexpr std::chrono::milliseconds kQuietPeriod{200};

  IdleTrim() = default;
  ~IdleTrim() { stop(); }
  IdleTrim(const IdleTrim&) = delete;
  IdleTrim& operator=(const IdleTrim&) = delete;

  // Starts the thread that trims; without it (it could not be started) no
  // memory is handed back, and nothing else changes.
  void start();
  // Ends that thread. Safe to call more than once.
  void stop();

  // A request starts / has ended and freed its memory. Safe for concurrent use.
  void busy();
  void done();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable changed_;
  size_t running_ = 0;     // guarded by mu_
  bool freed_ = false;     // guarded by mu_: memory was freed since the last trim
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;     // started and joined by the Serve thread
};

}  // namespace peekfs
