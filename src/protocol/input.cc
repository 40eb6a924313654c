#include "protocol/input.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/interrupt.h"
#include "base/io.h"

namespace peekfs {

namespace {

// How long close() keeps signalling a reader that does not leave its read
// (its thread blocks the signal) before it leaves that read to the input.
constexpr auto kInterruptPatience = std::chrono::seconds(2);

// The calling thread's id, with the interrupting signal unblocked in it
// (a thread inherits the mask of its creator, and the first thread that of
// whoever started the process): both once per thread.
int interruptibleThreadId() {
  thread_local const int id = [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, kInterruptSignal);
    (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return currentThreadId();
  }();
  return id;
}

bool isNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

}  // namespace

InputStream::InputStream(int fd)
    : fd_(fd), pollFirst_(isNonBlocking(fd) || !interruptHandlerInstalled()) {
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
  interruptBlockedRead();
}

void InputStream::interruptBlockedRead() {
  // The reader publishes its id before it looks at closed_, and this runs
  // after closed_ was set: either it sees closed_ and does not block, or its
  // id is seen here. It may not have entered read(2) yet when a signal
  // arrives, so it is signalled until it has left the read.
  auto giveUp = std::chrono::steady_clock::now() + kInterruptPatience;
  long pauseNanos = 20'000;
  for (;;) {
    int reader = blockedReader_.load();
    if (reader == 0 || std::chrono::steady_clock::now() > giveUp) return;
    interruptThread(reader);
    timespec pause{0, pauseNanos};
    (void)::nanosleep(&pause, nullptr);
    pauseNanos = std::min(pauseNanos * 2, 10'000'000L);
  }
}

Status InputStream::awaitReadable() {
  for (;;) {
    if (closed_.load()) return Status::Ok();
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    bool canWake = wakeRead_ >= 0;
    int ready = ::poll(fds, canWake ? 2 : 1, canWake ? -1 : kClosePollMillis);
    if (ready < 0 && errno != EINTR) return Status::System(errno, "poll");
    if (ready > 0) return Status::Ok();  // readable, or closed: read() tells which
  }
}

Result<size_t> InputStream::read(std::span<uint8_t> buf) {
  for (;;) {
    if (!pollFirst_) blockedReader_.store(interruptibleThreadId());
    if (closed_.load()) {
      blockedReader_.store(0);
      releaseDescriptor();
      return Status::Closed("read on closed input");
    }
    if (pollFirst_) {
      if (Status waited = awaitReadable(); !waited.ok()) return waited;
      if (closed_.load()) continue;  // fail at the top
    }
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    int err = errno;
    blockedReader_.store(0);
    if (n >= 0) return static_cast<size_t>(n);
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // The descriptor was made non-blocking (its description is shared) or
      // another reader emptied it first: wait with poll from now on.
      pollFirst_ = true;
    } else if (err != EINTR) {
      return Status::System(err, "read");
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
