// A DataSink that writes the data out on a thread of its own, so that
// reading the helper's replies and writing into the file system overlap
// instead of taking turns on one thread.
//
// The transport splices the data out of the helper's pipe into pipes of the
// sink's own: the pages move, no byte is copied. Each pipe, once it holds
// kWriteBehindHandOffBytes or has no room left, goes whole to the sink's
// thread, which splices it into the destination. So each byte is copied
// once, into the file system, as a local copy (copy_file_range) copies it;
// the hand-offs are few enough that the two threads seldom wait for each
// other. Where the transport cannot splice (its input is no pipe), write()
// puts the data into the pipes instead.
//
// Memory: the pages held in kWriteBehindPipes pipes of up to
// kWriteBehindPipeBytes each, and a buffer of kWriteBehindBufferBytes where
// the destination takes no splice.
// For use by one transport thread; the destination is written on the sink's.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/bytes.h"
#include "base/status.h"
#include "client/lib/client.h"

namespace peekfs::client {

// Three pipes: one being filled, one being written and one spare. Two or
// four, and handing a pipe over at 256 KiB or 1 MiB, measured the same (1
// GiB into ext4 on two CPUs, quiet and beside two CPU-bound processes); a
// pipe of 1 MiB takes a whole READ.
inline constexpr size_t kWriteBehindPipes = 3;
inline constexpr size_t kWriteBehindPipeBytes = 1 << 20;
inline constexpr size_t kWriteBehindHandOffBytes = 512 << 10;
inline constexpr size_t kWriteBehindBufferBytes = 1 << 20;

class WriteBehindSink : public DataSink {
 public:
  // Where the data goes, in order: spliced into `fd` (-1 for none) where it
  // takes a splice, `spliced` told of each piece moved so; else read out
  // into a buffer and given to `writer`, up to kWriteBehindBufferBytes at a
  // time. After a failure (of either) neither is called again, and every
  // later write() gives it. Both are called on the sink's thread.
  // Null when no thread or pipe can be had.
  static std::unique_ptr<WriteBehindSink> start(int fd, ChunkSink writer,
                                                std::function<void(size_t)> spliced = {});
  // Waits for the data taken so far to be written.
  ~WriteBehindSink() override;
  WriteBehindSink(const WriteBehindSink&) = delete;
  WriteBehindSink& operator=(const WriteBehindSink&) = delete;

  // Puts `data` into the pipes (waiting for a free one if need be).
  Status write(std::span<const uint8_t> data) override;
  // The pipe being filled; -1 once the destination failed, so that the
  // transport calls write(), which gives the failure.
  int spliceTarget() const override;
  // Counts what the transport spliced in; hands the pipe over (and waits for
  // a free one) once it is full enough.
  void spliced(size_t bytes) override;
  // Waits until everything taken is written; gives the failure, if any.
  // REQUIRES: no write() or spliced() after it.
  [[nodiscard]] Status finish();

 private:
  struct Pipe {
    int in = -1;
    int out = -1;
    size_t length = 0;  // bytes in it
  };
  WriteBehindSink(int fd, ChunkSink writer, std::function<void(size_t)> spliced)
      : fd_(fd), writer_(std::move(writer)), splicedOut_(std::move(spliced)) {}
  Pipe& filling() { return pipes_[queued_ % kWriteBehindPipes]; }
  // Whether the pipe being filled should go to the writer now.
  bool ready(const Pipe& pipe) const;
  // Hands the pipe being filled over and waits for the next one to be free.
  void handOff();
  void writeLoop();
  // Writes out all of `pipe`; after a failure, drops it.
  void writeOut(Pipe& pipe);
  void fail(Status status);
  Status failure();

  const int fd_;
  const ChunkSink writer_;
  const std::function<void(size_t)> splicedOut_;
  bool splicing_ = true;  // fd_ has taken splices so far (the sink's thread's)
  Bytes buffer_;          // for writer_ (the sink's thread's)
  std::atomic<bool> failed_ = false;
  std::array<Pipe, kWriteBehindPipes> pipes_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Pipes [written_, queued_) (modulo the count) wait for the writer.
  size_t queued_ = 0;
  size_t written_ = 0;
  bool closed_ = false;  // finish() was called: the writer leaves when done
  Status failure_;
  std::thread thread_;
};

}  // namespace peekfs::client
