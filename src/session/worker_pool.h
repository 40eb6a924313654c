// Threads that run request tasks. The pool starts a thread only when no idle
// one is waiting and keeps finished threads for later tasks, up to a maximum;
// tasks beyond that wait in a queue for the next free thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace peekfs {

class WorkerPool {
 public:
  explicit WorkerPool(size_t maxThreads) : maxThreads_(maxThreads) {}
  // Lets queued and running tasks finish, then waits for every thread to end.
  // (The helper process exits without destroying its pool: running requests
  // are not awaited there.)
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a pool thread, then `then` once that thread counts as
  // idle again: a caller that waits for `then` before submitting more work
  // gets the same thread back instead of a new one. If no thread can be
  // started and none exists, both run on the calling thread.
  // Safe for concurrent use.
  void submit(std::function<void()> task, std::function<void()> then = {});

  size_t threadCount();

 private:
  static void* threadMain(void* pool);
  void workerLoop();
  bool startThread();

  const size_t maxThreads_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable exited_;
  struct Job {
    std::function<void()> task;
    std::function<void()> then;
  };
  static void run(Job& job);

  // All guarded by mu_.
  std::deque<Job> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace peekfs
