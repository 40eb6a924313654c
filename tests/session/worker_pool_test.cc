// The worker pool reuses its threads and never grows past its maximum.
#include "session/worker_pool.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace peekfs {
namespace {

// A gate that tasks wait on until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class Counter {
 public:
  void add() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  void waitFor(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

TEST(WorkerPoolTest, SequentialTasksReuseOneThread) {
  Counter done;
  WorkerPool pool(8);
  for (int i = 0; i < 50; ++i) {
    pool.submit([] {}, [&] { done.add(); });
    done.waitFor(i + 1);
  }
  EXPECT_EQ(pool.threadCount(), 1u);
}

TEST(WorkerPoolTest, BlockedTasksGrowThePoolUpToItsMaximumAndTheRestWait) {
  // Declared after what its tasks touch, so its threads are joined first.
  Gate gate;
  Counter started, finished;
  WorkerPool pool(4);
  for (int i = 0; i < 10; ++i) {
    pool.submit([&] {
      started.add();
      gate.wait();
      finished.add();
    });
  }
  started.waitFor(4);
  EXPECT_EQ(pool.threadCount(), 4u);
  gate.open();
  finished.waitFor(10);
  EXPECT_EQ(pool.threadCount(), 4u);
}

// A pool that may start only so many threads, as under a process limit.
class LimitedPool : public WorkerPool {
 public:
  LimitedPool(size_t maxThreads, int startable) : WorkerPool(maxThreads), startable_(startable) {}

 protected:
  bool startThread() override { return startable_-- > 0 && WorkerPool::startThread(); }

 private:
  std::atomic<int> startable_;
};

// A thread held for good (as the session's reader is) must not leave later
// work queued behind it when no other thread can be started.
TEST(WorkerPoolTest, WorkThatNoThreadCanTakeIsHandedBackOrRunByTheCaller) {
  Gate gate;
  Counter held;
  LimitedPool pool(8, 1);
  pool.submit([&] {
    held.add();
    gate.wait();
  });
  held.waitFor(1);

  bool ran = false;
  EXPECT_FALSE(pool.trySubmit([&] { ran = true; }));
  EXPECT_FALSE(ran);  // handed back, not queued

  const auto caller = std::this_thread::get_id();
  std::thread::id ranOn;
  bool thenRan = false;
  pool.submit([&] { ranOn = std::this_thread::get_id(); }, [&] { thenRan = true; });
  EXPECT_EQ(ranOn, caller);
  EXPECT_TRUE(thenRan);

  gate.open();
}

}  // namespace
}  // namespace peekfs
