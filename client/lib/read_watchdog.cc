#include "client/lib/read_watchdog.h"

#include <algorithm>
#include <system_error>

#include "base/interrupt.h"

namespace peekfs::client {
namespace {

// The watchdog wakes at least this seldom while no read is in progress.
constexpr std::chrono::milliseconds kIdleWake{10};
// Pauses between signals to a reader that has not left its read yet: it may
// not have entered read(2) when the first one came.
constexpr std::chrono::microseconds kFirstPause{20};
constexpr std::chrono::milliseconds kLongestPause{10};

}  // namespace

std::unique_ptr<ReadWatchdog> ReadWatchdog::start() {
  if (!interruptHandlerInstalled()) return nullptr;
  std::unique_ptr<ReadWatchdog> watchdog(new ReadWatchdog());
  try {
    watchdog->thread_ = std::thread([w = watchdog.get()] { w->run(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return watchdog;
}

ReadWatchdog::~ReadWatchdog() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ReadWatchdog::enter(Clock::time_point deadline) {
  int64_t due = ticks(deadline);
  deadline_.store(due);
  timeout_.store(due - ticks(Clock::now()));
  reader_.store(currentThreadId());
  generation_.fetch_add(1);
  // The watchdog sleeps past this deadline only after a longer time-out:
  // then it is woken (under its lock, so that it cannot miss the wake-up
  // between looking at the deadline and going to sleep).
  if (due < wakeAt_.load()) {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  }
}

void ReadWatchdog::leave() {
  generation_.fetch_add(1);
}

void ReadWatchdog::interruptNow() {
  std::unique_lock lock(mu_);
  uint64_t generation = generation_.load();
  if ((generation & 1) != 0) interrupt(generation, lock);
}

void ReadWatchdog::interrupt(uint64_t generation, std::unique_lock<std::mutex>& lock) {
  std::chrono::microseconds pause = kFirstPause;
  while (!stop_ && generation_.load() == generation) {
    interruptThread(reader_.load());
    changed_.wait_for(lock, pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, kLongestPause);
  }
}

void ReadWatchdog::run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    uint64_t generation = generation_.load();
    int64_t deadline = deadline_.load();
    if (generation_.load() != generation) continue;  // the deadline may be another read's
    bool reading = (generation & 1) != 0;
    int64_t now = ticks(Clock::now());
    if (reading && deadline <= now) {
      interrupt(generation, lock);
      continue;
    }
    int64_t idle = std::max<int64_t>(timeout_.load(), Clock::duration(kIdleWake).count());
    int64_t wake = reading ? deadline : now + idle;
    wakeAt_.store(wake);
    // A read that began meanwhile may have seen the wake-up time before this
    // one, and not woken the watchdog for its earlier deadline.
    if (generation_.load() != generation) continue;
    changed_.wait_until(lock, Clock::time_point(Clock::duration(wake)));
  }
}

}  // namespace peekfs::client
