// The reading role of a session, which moves between threads.
//
// One thread at a time reads the input (the reader). It answers quick
// requests itself, each between beginInline() and endInline(). A standby
// thread watches those requests: one still running after a tick (a status
// call on a hung network mount, a blocked output) costs the reader its role.
// The standby takes the role and reads on; the former reader learns it from
// endInline() once its request ends, and then stands by itself or leaves.
// So input is never left unread for much longer than a tick, while a quick
// request pays no hand-off between threads. The standby sleeps between ticks
// only while requests come; after a quiet spell it sleeps until the next one.
//
// The role knows nothing of threads or input: the session starts the threads
// and does the reading; this class only decides who holds the role.
// Safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/status.h"

namespace peekfs {

class ReaderRole {
 public:
  // `tick`: how long an inline request may run before the standby takes over.
  explicit ReaderRole(std::chrono::milliseconds tick) : tick_(tick) {}

  // Called by the reader as an inline request starts; gives the token that
  // endInline() takes. Wakes a standby that sleeps.
  // REQUIRES: called by the holder of the role only, one request at a time.
  [[nodiscard]] uint64_t beginInline();
  // Called by the reader as its inline request ends. True when it still holds
  // the role; false when the standby took it over meanwhile.
  [[nodiscard]] bool endInline(uint64_t token);

  // Stands by until the reader's inline request runs a whole tick (then the
  // caller holds the role, and gives true) or the session ends (false). Gives
  // false at once when another thread already stands by.
  [[nodiscard]] bool standBy();

  // The reading has ended with `status`: every standby leaves.
  void end(Status status);
  // Waits until end() was called and gives its status (once).
  Status awaitEnd();

 private:
  // The reader's inline request: (sequence number << 2) | flags. The reader
  // sets kRunning when one starts and clears it when it ends; the standby
  // adds kTaken to one it finds still running a tick later, and so takes
  // over the reading. Whichever of the two changes the word first wins.
  static constexpr uint64_t kRunning = 1;
  static constexpr uint64_t kTaken = 2;
  // Ticks with no inline request running before the standby sleeps until the next one.
  static constexpr int kQuietTicks = 50;

  void wakeStandby();

  const std::chrono::milliseconds tick_;
  std::atomic<uint64_t> inline_{0};
  // Set by a standby that sleeps until the next inline request; that request
  // wakes it (the only wake-up the reader ever gives it).
  std::atomic<bool> standbyAsleep_{false};
  std::mutex lock_;
  std::condition_variable changed_;  // for the standby
  std::condition_variable endedCv_;  // for awaitEnd
  bool standby_ = false;             // guarded by lock_: a standby exists
  bool ended_ = false;               // guarded by lock_: the reading has ended
  Status endStatus_;                 // guarded by lock_
};

}  // namespace peekfs
