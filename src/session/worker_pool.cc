#include "session/worker_pool.h"

#include <pthread.h>

namespace peekfs {

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  ready_.notify_all();
  exited_.wait(lock, [&] { return threads_ == 0; });
}

void WorkerPool::run(Job& job) {
  job.task();
  if (job.then) job.then();
}

void WorkerPool::submit(std::function<void()> task, std::function<void()> then) {
  Job job{0, std::move(task), std::move(then)};
  if (trySubmit(job.task, job.then)) return;
  run(job);
}

bool WorkerPool::trySubmit(std::function<void()> task, std::function<void()> then) {
  std::unique_lock lock(mu_);
  uint64_t number = ++submitted_;
  queue_.push_back(Job{number, std::move(task), std::move(then)});
  // With the pool at its maximum, the job waits for a running task to end.
  bool needThread = idle_ < queue_.size() && threads_ < maxThreads_;
  if (!needThread) {
    // Woken after the unlock, a waiting thread does not block on mu_ at once.
    lock.unlock();
    ready_.notify_one();
    return true;
  }
  ++threads_;
  lock.unlock();
  if (startThread()) return true;
  lock.lock();
  --threads_;
  // The threads there are may be held for good (the session keeps its reader
  // on one): take the job back, unless one of them has taken it meanwhile.
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->number != number) continue;
    queue_.erase(it);
    return false;
  }
  return true;
}

bool WorkerPool::startThread() {
  // Tasks need little stack (nothing recurses over its input; the largest
  // frames hold 64 KiB buffers). The default of 8 MiB each, times a full
  // window of threads, is address space a limited process may not have.
  constexpr size_t kStackBytes = 1 << 20;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  (void)pthread_attr_setstacksize(&attr, kStackBytes);
  pthread_t thread;
  bool started = pthread_create(&thread, &attr, &WorkerPool::threadMain, this) == 0;
  pthread_attr_destroy(&attr);
  if (started) pthread_detach(thread);
  return started;
}

void* WorkerPool::threadMain(void* pool) {
  static_cast<WorkerPool*>(pool)->workerLoop();
  return nullptr;
}

size_t WorkerPool::threadCount() {
  std::lock_guard lock(mu_);
  return threads_;
}

void WorkerPool::workerLoop() {
  std::unique_lock lock(mu_);
  ++idle_;
  for (;;) {
    ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) break;  // stopping, nothing left to run
    --idle_;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job.task();
    lock.lock();
    ++idle_;
    if (job.then) {
      lock.unlock();
      job.then();
      lock.lock();
    }
  }
  --idle_;
  --threads_;
  exited_.notify_all();
}

}  // namespace peekfs
