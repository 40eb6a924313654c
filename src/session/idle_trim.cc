#include "session/idle_trim.h"

#include <malloc.h>

#include <system_error>

namespace peekfs {

void IdleTrim::start() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread: memory stays with the allocator, as without this class.
  }
}

void IdleTrim::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void IdleTrim::busy() {
  std::lock_guard lock(mu_);
  ++running_;
}

void IdleTrim::done() {
  bool idle = false;
  {
    std::lock_guard lock(mu_);
    idle = --running_ == 0;
    freed_ = true;
  }
  if (idle) changed_.notify_all();
}

void IdleTrim::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || (running_ == 0 && freed_); });
    if (stopping_) return;
    // Wait for a quiet period: a request that starts meanwhile postpones the trim.
    bool interrupted =
        changed_.wait_for(lock, kQuietPeriod, [&] { return stopping_ || running_ > 0; });
    if (stopping_) return;
    if (interrupted) continue;
    freed_ = false;
    lock.unlock();
    malloc_trim(0);
    lock.lock();
  }
}

}  // namespace peekfs
