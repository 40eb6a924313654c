// Threads that run request tasks. The pool starts a thread only when no idle
// one is waiting and keeps finished threads for later tasks, up to a maximum;
// tasks beyond that wait in a queue for the next free thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
  virtual ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a pool thread, then `then` once that thread counts as
  // idle again: a caller that waits for `then` before submitting more work
  // gets the same thread back instead of a new one. If no thread is idle and
  // none can be started, both run on the calling thread instead, so that no
  // task waits behind threads that may never come free.
  // Safe for concurrent use.
  void submit(std::function<void()> task, std::function<void()> then = {});
  // As submit, but where it would run the work on the calling thread it
  // gives false and runs nothing: the caller decides what to do instead.
  [[nodiscard]] bool trySubmit(std::function<void()> task, std::function<void()> then = {});

  size_t threadCount();

 protected:
  // Starts one more thread. Virtual so that tests can refuse it.
  virtual bool startThread();

 private:
  static void* threadMain(void* pool);
  void workerLoop();

  const size_t maxThreads_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable exited_;
  struct Job {
    uint64_t number;  // in the order of submission
    std::function<void()> task;
    std::function<void()> then;
  };
  static void run(Job& job);

  // All guarded by mu_.
  std::deque<Job> queue_;
  uint64_t submitted_ = 0;
  size_t threads_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace peekfs
