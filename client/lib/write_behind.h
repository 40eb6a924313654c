// A DataSink that hands the data to a writer on a thread of its own, so
// that reading a reply from the helper and writing it out (into a file
// system, say) overlap instead of taking turns on one thread. The transport
// reads the data straight into the sink's buffers (room()), so no byte is
// copied more than without it.
//
// Memory: kWriteBehindSlots pieces of kDataPiece bytes.
// Safe for use by one transport thread; the writer runs on the sink's thread.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "base/bytes.h"
#include "base/status.h"
#include "client/lib/client.h"

namespace peekfs::client {

// Four pieces in flight keep the writer busy while the reader waits for the
// helper; more were no faster.
inline constexpr size_t kWriteBehindSlots = 3;
inline constexpr size_t kWriteBehindSlotBytes = 1 << 20;

class WriteBehindSink : public DataSink {
 public:
  // `writer` is called on the sink's thread, with the pieces in order. Once
  // it fails it is not called again, and every later write() or filled()
  // gives its failure.
  explicit WriteBehindSink(ChunkSink writer);
  // Waits for the pieces queued so far to be written.
  ~WriteBehindSink() override;
  WriteBehindSink(const WriteBehindSink&) = delete;
  WriteBehindSink& operator=(const WriteBehindSink&) = delete;

  // Copies `data` into a free buffer (waiting for one) and queues it.
  Status write(std::span<const uint8_t> data) override;
  // A free buffer of up to `most` bytes (waiting for one); empty once the
  // writer failed.
  std::span<uint8_t> room(size_t most) override;
  // Queues the first `bytes` of the buffer room() gave last.
  Status filled(size_t bytes) override;
  // Waits until everything queued is written; gives the writer's failure, if any.
  // REQUIRES: no write() or filled() after it.
  [[nodiscard]] Status finish();

 private:
  struct Slot {
    Bytes buffer;
    size_t length = 0;
  };
  void writeLoop();
  // Gives `data` to the writer in pieces of at most kDataPiece bytes.
  Status writeOut(std::span<const uint8_t> data);
  // The next free slot, or null once the writer failed.
  // REQUIRES: `lock` holds mutex_.
  Slot* freeSlot(std::unique_lock<std::mutex>& lock);
  Status queue(size_t bytes);

  ChunkSink writer_;
  std::array<Slot, kWriteBehindSlots> slots_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Slots [written_, queued_) (modulo the count) wait for the writer.
  size_t queued_ = 0;
  size_t written_ = 0;
  bool closed_ = false;  // finish() was called: the writer leaves when done
  Status failure_;       // the writer's
  std::thread thread_;
};

}  // namespace peekfs::client
