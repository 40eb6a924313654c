// Runs a task on a thread of its own at a fixed interval, or sooner when
// nudged, until destroyed: the mount gives memory back this way while it serves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace peekfs::mount {

class Sweeper {
 public:
  // Starts running `task` every `interval`, the first time after one
  // interval; runs are at least `gap` apart, however often nudged.
  Sweeper(std::chrono::milliseconds interval, std::chrono::milliseconds gap,
          std::function<void()> task);
  // Waits for a run in progress, and runs no more.
  ~Sweeper();
  Sweeper(const Sweeper&) = delete;
  Sweeper& operator=(const Sweeper&) = delete;

  // Asks for a run now rather than at the end of the interval. Safe for
  // concurrent use; never waits.
  void nudge();

 private:
  std::mutex lock_;
  std::condition_variable stopped_;
  bool stop_ = false;
  bool nudged_ = false;
  std::thread thread_;
};

}  // namespace peekfs::mount
