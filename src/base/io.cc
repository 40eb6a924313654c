#include "base/io.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

namespace peekfs {

namespace {

// Waits without limit until `fd` has one of the poll `events`, retrying on
// EINTR. Gives 0, or the error number of a failed poll.
int waitUntilReady(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    if (::poll(&p, 1, -1) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

Status writeAll(int fd, std::span<const uint8_t> data) {
  // writev of one part behaves as write, partial transfers included.
  iovec part{const_cast<uint8_t*>(data.data()), data.size()};
  return writeAllVector(fd, std::span<iovec>(&part, 1));
}

Status writeAllVector(int fd, std::span<iovec> parts) {
  while (!parts.empty()) {
    int count = static_cast<int>(std::min<size_t>(parts.size(), IOV_MAX));
    ssize_t n = ::writev(fd, parts.data(), count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (int err = waitUntilReady(fd, POLLOUT); err != 0) return Status::System(err, "poll");
        continue;
      }
      return Status::System(errno, "write");
    }
    auto done = static_cast<size_t>(n);
    while (!parts.empty() && done >= parts.front().iov_len) {
      done -= parts.front().iov_len;
      parts = parts.subspan(1);
    }
    if (done > 0) {
      parts.front().iov_base = static_cast<uint8_t*>(parts.front().iov_base) + done;
      parts.front().iov_len -= done;
    }
  }
  return Status::Ok();
}

Result<size_t> preadFull(int fd, std::span<uint8_t> buf, int64_t offset) {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got,
                        static_cast<off_t>(static_cast<uint64_t>(offset) + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::System(errno, "read");
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

void closeQuietly(int fd) {
  if (fd >= 0) (void)::close(fd);
}

namespace {

size_t pageSize() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

StagingPipe::StagingPipe(size_t bytes) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  // The system may allow less than asked for (an unprivileged process gets
  // at most /proc/sys/fs/pipe-max-size): take what it gives.
  int size = -1;
  for (size_t ask = bytes; size < 0 && ask >= 65536; ask /= 2) {
    size = ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(ask));
  }
  if (size < 0) size = ::fcntl(fds[1], F_GETPIPE_SZ);
  if (size <= 0) {
    closeQuietly(fds[0]);
    closeQuietly(fds[1]);
    return;
  }
  // Only the filling end is non-blocking: a full pipe then stops the fill
  // instead of waiting for a reader that is this very thread.
  (void)::fcntl(fds[0], F_SETFL, 0);
  read_ = fds[0];
  write_ = fds[1];
  capacity_ = static_cast<size_t>(size);
}

StagingPipe::~StagingPipe() {
  closeQuietly(read_);
  closeQuietly(write_);
}

bool StagingPipe::fits(uint64_t offset, size_t length) const {
  // Each page of the file takes a buffer of the pipe, however little of it is read.
  size_t page = pageSize();
  uint64_t pages = (offset % page + length + page - 1) / page;
  return pages <= capacity_ / page;
}

StagingPipe::Fill StagingPipe::fill(int fd, uint64_t offset, size_t length, int& error) {
  error = 0;
  while (staged_ < length) {
    auto from = static_cast<loff_t>(offset + staged_);
    ssize_t n =
        ::splice(fd, &from, write_, nullptr, length - staged_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      staged_ += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return Fill::kEndOfFile;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return Fill::kStopped;  // the pipe is full
    if (staged_ == 0 && (errno == EINVAL || errno == ENOSYS)) return Fill::kUnsupported;
    error = errno;
    return Fill::kStopped;
  }
  return Fill::kFull;
}

Status StagingPipe::drainTo(int out) {
  bool copy = false;
  while (staged_ > 0) {
    if (copy) {
      uint8_t buf[65536];
      size_t want = std::min(staged_, sizeof buf);
      if (Status s = drainInto(std::span(buf, want)); !s.ok()) return s;
      if (Status s = writeAll(out, std::span(buf, want)); !s.ok()) return s;
      continue;
    }
    ssize_t n = ::splice(read_, nullptr, out, nullptr, staged_, SPLICE_F_MOVE);
    if (n > 0) {
      staged_ -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Our end is never empty here, so it is `out` that is full.
      if (int err = waitUntilReady(out, POLLOUT); err != 0) return Status::System(err, "poll");
      continue;
    }
    if (n < 0 && errno == EINVAL) {
      copy = true;  // an output that does not take spliced data
      continue;
    }
    return Status::System(n < 0 ? errno : EIO, "write");
  }
  return Status::Ok();
}

Status StagingPipe::drainInto(std::span<uint8_t> buf) {
  size_t want = std::min(buf.size(), staged_);
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(read_, buf.data() + got, want - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return Status::System(n < 0 ? errno : EIO, "read");
  }
  staged_ -= want;
  return Status::Ok();
}

StagingPipes::Lease& StagingPipes::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    reset();
    owner_ = std::exchange(other.owner_, nullptr);
    pipe_ = std::move(other.pipe_);
  }
  return *this;
}

void StagingPipes::Lease::reset() {
  if (pipe_ != nullptr) owner_->giveBack(std::move(pipe_));
  owner_ = nullptr;
}

StagingPipes::StagingPipes(size_t count, size_t bytes) : count_(count), bytes_(bytes) {
  free_.reserve(count);  // so that giving a pipe back never allocates
}

StagingPipes::Lease StagingPipes::acquire() {
  Lease lease;
  std::lock_guard lock(mu_);
  if (!free_.empty()) {
    lease.pipe_ = std::move(free_.back());
    free_.pop_back();
  } else if (made_ < count_ && !cannotMake_) {
    auto pipe = std::make_unique<StagingPipe>(bytes_);
    if (!pipe->ok()) {
      cannotMake_ = true;  // out of descriptors, most likely: use those there are
      return lease;
    }
    ++made_;
    lease.pipe_ = std::move(pipe);
  } else {
    return lease;
  }
  lease.owner_ = this;
  return lease;
}

void StagingPipes::giveBack(std::unique_ptr<StagingPipe> pipe) {
  // A reply that was not sent leaves data behind; a pipe that cannot be
  // emptied is not lent again.
  bool usable = pipe->discard();
  {
    std::lock_guard lock(mu_);
    if (usable) {
      free_.push_back(std::move(pipe));
    } else {
      --made_;
    }
  }
  // An unusable pipe is closed here, outside the lock.
}

bool StagingPipe::discard() {
  uint8_t scratch[65536];
  while (staged_ > 0) {
    if (!drainInto(std::span(scratch, sizeof scratch)).ok()) return false;
  }
  return true;
}

}  // namespace peekfs
