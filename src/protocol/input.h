// The reading side of a session: a descriptor that another thread may close
// while a read is waiting on it, and a buffered reader on top of it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "base/bytes.h"
#include "base/status.h"

namespace peekfs {

class InputStream {
 public:
  // Takes ownership of `fd`.
  explicit InputStream(int fd);
  ~InputStream();
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  // One read of at most buf.size() bytes; 0 means end of input. Waits until
  // the descriptor is readable or close() is called, whichever comes first;
  // after close() it fails with a Closed status.
  //
  // A blocking descriptor is read with one blocking read(2), without a poll
  // first: a request that arrives costs one system call. close() interrupts
  // that read with a signal to the reading thread (SIGURG, whose handler does
  // nothing; installed by the first InputStream of the process, and
  // unblocked by each thread as it first reads). A non-blocking descriptor
  // is polled together with the wake-up descriptor.
  // REQUIRES: called from one thread at a time (the reading thread).
  Result<size_t> read(std::span<uint8_t> buf);

  // Makes the current or next read() fail. Safe to call from any thread, any
  // number of times. The descriptor itself is released by the reading side
  // after its read has returned, so its number cannot be reused under a read.
  void close();

 private:
  void releaseDescriptor();
  // Waits until the descriptor is readable or close() is called.
  Status awaitReadable();
  // Signals the thread blocked in read(2), until it has left that call.
  void interruptBlockedRead();

  // Without a wake-up descriptor, how often a waiting read() looks for close().
  static constexpr int kClosePollMillis = 50;

  int fd_;
  // Signalled by close(): one eventfd, or the two ends of a pipe; -1 if
  // neither could be made.
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::atomic<bool> closed_{false};
  // Wait with poll(2) before each read: the descriptor is non-blocking, or
  // no signal can interrupt a blocked read. Used by the reading thread only.
  bool pollFirst_;
  // The thread id of the reader while it is in (or about to enter) a blocking
  // read(2), else 0.
  std::atomic<int> blockedReader_{0};
};

// Reads through one fixed-size buffer; a large request is read straight into
// the caller's memory once the buffer is drained.
class BufferedInput {
 public:
  static constexpr size_t kDefaultSize = 65536;
  explicit BufferedInput(InputStream& src, size_t bufferSize = kDefaultSize);

  // Fills `out` completely unless the input ends or fails first. Gives the
  // number of bytes placed in `out` (out.size() unless the input ended).
  // Bytes already buffered are delivered before the input is read again.
  Result<size_t> readFull(std::span<uint8_t> out);

 private:
  InputStream& src_;
  Bytes buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace peekfs
