// A DataSink that hands the data to a writer on a thread of its own, so
// that receiving a reply from the helper and writing it out (into a file
// system, say) overlap instead of taking turns on one thread.
//
// The data goes through a pipe of the sink's own: the transport splices the
// helper's pages into it (moving them, not copying), and the sink's thread
// reads them into one buffer and hands that to the writer. So the bytes are
// copied by one thread only, out of a buffer that stays in its CPU's cache;
// buffers filled on one CPU and written out on another were measured a fifth
// slower. Memory: the pipe (kWriteBehindPipeBytes) and the buffer
// (kWriteBehindBufferBytes).
//
// For use by one transport thread; the writer runs on the sink's thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

#include "base/status.h"
#include "client/lib/client.h"

namespace peekfs::client {

// 1 MiB each: the pipe holds a READ's data, and the buffer takes what the
// pipe holds in one read(2), which goes to the writer whole (so that it may
// write in pieces of the size that suits it, larger than kDataPiece).
inline constexpr size_t kWriteBehindPipeBytes = 1 << 20;
inline constexpr size_t kWriteBehindBufferBytes = 1 << 20;

class WriteBehindSink : public DataSink {
 public:
  // `writer` is called on the sink's thread, with the data in order, in
  // pieces of at most kWriteBehindBufferBytes (not kDataPiece). Once
  // it fails it is not called again; every later write() or spliced() gives
  // its failure, and what still comes is dropped. Null when no pipe or no
  // thread can be had.
  static std::unique_ptr<WriteBehindSink> start(ChunkSink writer);
  // Waits for what was given so far to be written.
  ~WriteBehindSink() override;
  WriteBehindSink(const WriteBehindSink&) = delete;
  WriteBehindSink& operator=(const WriteBehindSink&) = delete;

  // Into the pipe (waiting for room).
  Status write(std::span<const uint8_t> data) override;
  int spliceTarget() const override { return toWriter_; }
  Status spliced(size_t bytes) override;
  // Waits until everything given is written; the writer's failure, if any.
  // REQUIRES: no write() and no splice into spliceTarget() after it.
  [[nodiscard]] Status finish();

 private:
  WriteBehindSink(ChunkSink writer, int toWriter, int fromTransport);
  void writeLoop();
  Status failure() const;

  ChunkSink writer_;
  int toWriter_ = -1;       // the pipe's end the transport writes to; closed by finish()
  int fromTransport_ = -1;  // the end the sink's thread reads
  mutable std::mutex mutex_;
  Status failure_;  // the writer's, or the pipe's
  std::thread thread_;
};

}  // namespace peekfs::client
