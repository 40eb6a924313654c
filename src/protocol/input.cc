#include "protocol/input.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/io.h"

namespace peekfs {

InputStream::InputStream(int fd) : fd_(fd) {
  wakeRead_ = wakeWrite_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeRead_ >= 0) return;
  // No eventfd (an old kernel, or no descriptor left for it): a pipe; failing
  // that, read() checks for close() at a short period.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead_ = ends[0];
    wakeWrite_ = ends[1];
  }
}

InputStream::~InputStream() {
  releaseDescriptor();
  closeQuietly(wakeRead_);
  if (wakeWrite_ != wakeRead_) closeQuietly(wakeWrite_);
}

void InputStream::releaseDescriptor() {
  closeQuietly(fd_);
  fd_ = -1;
}

void InputStream::close() {
  if (closed_.exchange(true)) return;
  if (wakeWrite_ >= 0) {
    uint64_t one = 1;
    // One write into an empty counter or pipe cannot be refused for lack of room.
    (void)!::write(wakeWrite_, &one, sizeof one);
  }
}

Result<size_t> InputStream::read(std::span<uint8_t> buf) {
  for (;;) {
    if (closed_.load()) {
      releaseDescriptor();
      return Status::Closed("read on closed input");
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    bool canWake = wakeRead_ >= 0;
    if (::poll(fds, canWake ? 2 : 1, canWake ? -1 : kClosePollMillis) < 0) {
      if (errno == EINTR) continue;
      return Status::System(errno, "poll");
    }
    if (fds[1].revents != 0 || fds[0].revents == 0) continue;  // closed: fail at the top
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    // EAGAIN: a non-blocking input that another reader emptied first; wait again.
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return Status::System(errno, "read");
    }
  }
}

BufferedInput::BufferedInput(InputStream& src, size_t bufferSize)
    : src_(src), buf_(Bytes::Uninitialized(bufferSize)) {}

Result<size_t> BufferedInput::readFull(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    if (begin_ < end_) {
      size_t n = std::min(end_ - begin_, out.size() - got);
      std::memcpy(out.data() + got, buf_.data() + begin_, n);
      begin_ += n;
      got += n;
      continue;
    }
    size_t want = out.size() - got;
    // Large remainders skip the buffer: one copy fewer for big payloads.
    bool direct = want >= buf_.size();
    auto n = direct ? src_.read(out.subspan(got)) : src_.read(buf_.span());
    if (!n.ok()) return std::move(n).status();
    if (*n == 0) break;
    if (direct) {
      got += *n;
    } else {
      begin_ = 0;
      end_ = *n;
    }
  }
  return got;
}

}  // namespace peekfs
