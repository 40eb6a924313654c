#include "client/lib/write_behind.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/bytes.h"
#include "base/io.h"

namespace peekfs::client {

std::unique_ptr<WriteBehindSink> WriteBehindSink::start(ChunkSink writer) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return nullptr;
  // A smaller pipe (where the kernel refuses) only means more hand-offs.
  (void)::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(kWriteBehindPipeBytes));
  std::unique_ptr<WriteBehindSink> sink(new WriteBehindSink(std::move(writer), ends[1], ends[0]));
  try {
    sink->thread_ = std::thread([s = sink.get()] { s->writeLoop(); });
  } catch (const std::system_error&) {
    return nullptr;  // the destructor closes both ends
  }
  return sink;
}

WriteBehindSink::WriteBehindSink(ChunkSink writer, int toWriter, int fromTransport)
    : writer_(std::move(writer)), toWriter_(toWriter), fromTransport_(fromTransport) {}

WriteBehindSink::~WriteBehindSink() {
  (void)finish();
  if (fromTransport_ >= 0) ::close(fromTransport_);
}

void WriteBehindSink::writeLoop() {
  Bytes buffer = Bytes::Uninitialized(kWriteBehindBufferBytes);
  bool failed = false;
  for (;;) {
    ssize_t n = ::read(fromTransport_, buffer.data(), buffer.size());
    if (n == 0) break;  // finish() closed the other end, and all is read
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Closing our end below makes the transport's writes fail instead of wait.
      std::lock_guard lock(mutex_);
      if (failure_.ok()) failure_ = Status::System(errno, "read");
      break;
    }
    // After a failure the rest is read and dropped, so that the transport
    // never waits for room.
    if (failed) continue;
    if (Status s = writer_(buffer.span().first(static_cast<size_t>(n))); !s.ok()) {
      std::lock_guard lock(mutex_);
      failure_ = std::move(s);
      failed = true;
    }
  }
  ::close(fromTransport_);
  fromTransport_ = -1;
}

Status WriteBehindSink::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

Status WriteBehindSink::write(std::span<const uint8_t> data) {
  if (Status f = failure(); !f.ok()) return f;
  Status s = writeAll(toWriter_, data);
  if (s.ok()) return s;
  Status f = failure();  // the pipe breaks when the sink's thread gave up
  return f.ok() ? s : f;
}

Status WriteBehindSink::spliced(size_t) {
  return failure();
}

Status WriteBehindSink::finish() {
  if (toWriter_ >= 0) {
    ::close(toWriter_);
    toWriter_ = -1;
  }
  if (thread_.joinable()) thread_.join();
  return failure();
}

}  // namespace peekfs::client
