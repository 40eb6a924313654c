// A DataSink that hands the data to a writer on a thread of its own, so
// that reading a reply from the helper and writing it out (into a file
// system, say) overlap instead of taking turns on one thread: the two copies
// of each byte (out of the helper's pipe, into the file system) are made on
// two CPUs at once. The transport reads the data straight into the sink's
// buffers (room()), so no byte is copied more than without it.
//
// Memory: kWriteBehindSlots buffers of kWriteBehindSlotBytes.
// For use by one transport thread; the writer runs on the sink's thread.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/bytes.h"
#include "base/status.h"
#include "client/lib/client.h"

namespace peekfs::client {

// Three buffers: one being filled, one being written and one spare; with
// two the writer waited, four were no faster (1 GiB into ext4 on two CPUs).
// Buffers of 1 MiB take a READ's data in one or two reads (the helper's pipe
// holds as much); with 128 KiB the hand-offs cost a fifth more CPU.
inline constexpr size_t kWriteBehindSlots = 3;
inline constexpr size_t kWriteBehindSlotBytes = 1 << 20;

class WriteBehindSink : public DataSink {
 public:
  // `writer` is called on the sink's thread, with the data in order, a whole
  // buffer at a time (up to kWriteBehindSlotBytes, not kDataPiece), so that
  // it may write in pieces of the size that suits it. Once it fails it is
  // not called again, and every later write() or filled() gives its failure.
  // Null when no thread can be had.
  static std::unique_ptr<WriteBehindSink> start(ChunkSink writer);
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
  explicit WriteBehindSink(ChunkSink writer) : writer_(std::move(writer)) {}
  void writeLoop();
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
