// The in-flight window: a counting semaphore with a fixed capacity.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace peekfs {

class Window {
 public:
  explicit Window(size_t capacity) : capacity_(capacity) {}

  // Takes a slot, waiting while all are taken. Safe for concurrent use.
  void acquire() {
    std::unique_lock lock(mu_);
    freed_.wait(lock, [&] { return used_ < capacity_; });
    ++used_;
  }
  // REQUIRES: a slot taken by acquire().
  void release() {
    {
      std::lock_guard lock(mu_);
      --used_;
    }
    freed_.notify_one();
  }
  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable freed_;
  size_t used_ = 0;  // guarded by mu_
};

}  // namespace peekfs
