// A stand-in for a slow transport: this program, started as
// `PROGRAM --relay-ms N HELPER`, starts HELPER and passes frames both ways,
// each one N milliseconds after it arrived. Frames overlap in flight, as on
// a network link with that one-way delay; the bandwidth is not limited.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/io.h"
#include "client/lib/connection.h"
#include "protocol/frame.h"
#include "protocol/input.h"

namespace peekfs::bench {

// Frames with the time at which they may go on.
class DelayLine {
 public:
  explicit DelayLine(std::chrono::milliseconds delay) : delay_(delay) {}

  void put(Frame frame) {
    std::lock_guard lock(lock_);
    queue_.push_back({std::chrono::steady_clock::now() + delay_, std::move(frame)});
    ready_.notify_one();
  }
  void close() {
    std::lock_guard lock(lock_);
    closed_ = true;
    ready_.notify_one();
  }
  // The next frame once it is due; nothing after close() and an empty queue.
  std::optional<Frame> take() {
    std::unique_lock lock(lock_);
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    auto [due, frame] = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    std::this_thread::sleep_until(due);
    return std::move(frame);
  }

 private:
  std::chrono::milliseconds delay_;
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, Frame>> queue_;
  bool closed_ = false;
};

inline int runLatencyRelay(std::chrono::milliseconds delay, const char* helper) {
  auto conn = client::Connection::spawn({helper});
  if (!conn.ok()) return 1;
  client::Connection& c = **conn;
  DelayLine requests(delay);
  DelayLine replies(delay);
  std::thread readRequests([&] {
    InputStream stdinStream(dup(STDIN_FILENO));
    BufferedInput in(stdinStream);
    for (;;) {
      Result<Frame> f = readFrame(in);
      if (!f.ok()) break;
      requests.put(std::move(*f));
    }
    requests.close();
  });
  std::thread forwardRequests([&] {
    while (std::optional<Frame> f = requests.take()) {
      (void)c.send(f->RequestID, f->Opcode, f->Payload.span());
    }
    c.closeInput();
  });
  std::thread readReplies([&] {
    for (;;) {
      Result<Frame> f = c.receive(std::chrono::hours(24));
      if (!f.ok()) break;
      replies.put(std::move(*f));
    }
    replies.close();
  });
  while (std::optional<Frame> f = replies.take()) {
    if (!writeFrame(STDOUT_FILENO, f->RequestID, f->Opcode, f->Payload.span()).ok()) break;
  }
  readRequests.join();
  forwardRequests.join();
  readReplies.join();
  return 0;
}

}  // namespace peekfs::bench
