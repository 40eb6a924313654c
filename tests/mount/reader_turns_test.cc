// The mount's threads take turns at reading the kernel's requests: only a
// few read while the others are parked, yet a request that waits for the
// helper never leaves the next one unread.
#include "client/mount/reader_turns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace peekfs::mount {
namespace {

using namespace std::chrono_literals;

// Threads serving fake requests the way the mount's workers serve the
// kernel's: wait for a turn, "read" a request (block until one is sent),
// hand the turn on, then "serve" it (block until the requests are let go).
class FakeWorkers {
 public:
  // Parked threads retire after `idle`; by default not within a test.
  FakeWorkers(int threads, int readers, std::chrono::milliseconds idle = 1h)
      : turns_(readers, idle) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  ~FakeWorkers() {
    unmount();
    for (std::thread& t : threads_) t.join();
  }

  void sendRequest() {
    std::lock_guard guard(lock_);
    ++queued_;
    changed_.notify_all();
  }
  // Every read from now on finds the file system gone.
  void unmount() {
    std::lock_guard guard(lock_);
    ending_ = true;
    changed_.notify_all();
  }
  void letRequestsGo() {
    std::lock_guard guard(lock_);
    released_ = true;
    changed_.notify_all();
  }
  // Waits (10 s at most: long only when the turns are broken) until `pred`.
  template <typename Pred>
  bool waitFor(Pred pred) {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, 10s, [&] { return pred(*this); });
  }
  int reading() const { return reading_; }
  int serving() const { return serving_; }
  int mostReading() const { return mostReading_; }
  int ended() const { return ended_; }
  int retired() const { return retired_; }
  // Reads after which no thread was left reading or parked: the mount
  // starts another thread then.
  int askedForThreads() const { return askedForThreads_; }

 private:
  void work() {
    ReaderTurns::Turn turn;
    while ((turn = turns_.awaitTurn()) == ReaderTurns::Turn::kRead) {
      bool got = read();
      bool ask = turns_.readDone();
      if (ask) {
        std::lock_guard guard(lock_);
        ++askedForThreads_;
      }
      if (!got) break;
      serve();
    }
    if (turn != ReaderTurns::Turn::kRetire) turns_.stop();
    std::lock_guard guard(lock_);
    ++ended_;
    if (turn == ReaderTurns::Turn::kRetire) ++retired_;
    changed_.notify_all();
  }
  bool read() {
    std::unique_lock lock(lock_);
    mostReading_ = std::max(mostReading_, ++reading_);
    changed_.notify_all();
    changed_.wait(lock, [&] { return queued_ > 0 || ending_; });
    --reading_;
    changed_.notify_all();
    if (queued_ == 0) return false;  // the file system is gone
    --queued_;
    return true;
  }
  void serve() {
    std::unique_lock lock(lock_);
    ++serving_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ || ending_; });
    --serving_;
    changed_.notify_all();
  }
  ReaderTurns turns_;
  std::mutex lock_;
  std::condition_variable changed_;
  int queued_ = 0;
  int reading_ = 0;
  int mostReading_ = 0;
  int serving_ = 0;
  int ended_ = 0;
  int retired_ = 0;
  int askedForThreads_ = 0;
  bool released_ = false;
  bool ending_ = false;
  std::vector<std::thread> threads_;
};

TEST(ReaderTurnsTest, FewReadButEveryThreadServesWhenRequestsWait) {
  FakeWorkers workers(6, 2);
  ASSERT_TRUE(workers.waitFor([](auto& w) { return w.reading() == 2; }));

  // Each request waits for the helper; the next is still read, until every
  // thread serves one.
  for (int sent = 1; sent <= 6; ++sent) {
    workers.sendRequest();
    ASSERT_TRUE(workers.waitFor([&](auto& w) { return w.serving() == sent; }))
        << "request " << sent << " was not read";
    if (sent < 6) {
      ASSERT_TRUE(workers.waitFor([](auto& w) { return w.reading() >= 1; }))
          << "no thread reads while " << sent << " requests wait";
    }
  }

  // Once served, the threads go back to two readers and four parked.
  workers.letRequestsGo();
  ASSERT_TRUE(workers.waitFor([](auto& w) { return w.serving() == 0 && w.reading() == 2; }));
  EXPECT_LE(workers.mostReading(), 2);
}

TEST(ReaderTurnsTest, ParkedThreadsRetireWhenIdleWhileTheReadersStay) {
  FakeWorkers workers(6, 2, 20ms);
  ASSERT_TRUE(workers.waitFor([](auto& w) { return w.retired() == 4; }))
      << workers.retired() << " of 4 parked threads retired";
  EXPECT_EQ(workers.reading(), 2);

  // The two readers serve; the second read leaves none reading and none
  // parked, which asks for one more thread.
  workers.sendRequest();
  workers.sendRequest();
  ASSERT_TRUE(workers.waitFor([](auto& w) { return w.serving() == 2; }));
  EXPECT_EQ(workers.askedForThreads(), 1);
  EXPECT_EQ(workers.retired(), 4);
}

TEST(ReaderTurnsTest, AReaderThatFindsTheFileSystemGoneEndsTheParkedThreads) {
  FakeWorkers workers(5, 2);
  ASSERT_TRUE(workers.waitFor([](auto& w) { return w.reading() == 2; }));
  workers.unmount();
  EXPECT_TRUE(workers.waitFor([](auto& w) { return w.ended() == 5; }))
      << workers.ended() << " of 5 threads ended";
}

}  // namespace
}  // namespace peekfs::mount
