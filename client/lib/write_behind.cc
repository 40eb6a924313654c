#include "client/lib/write_behind.h"

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace peekfs::client {

std::unique_ptr<WriteBehindSink> WriteBehindSink::start(int fd, ChunkSink writer,
                                                        std::function<void(size_t)> spliced) {
  std::unique_ptr<WriteBehindSink> sink(
      new WriteBehindSink(fd, std::move(writer), std::move(spliced)));
  for (Pipe& pipe : sink->pipes_) {
    int ends[2];
    // The end that is filled does not block: a full pipe is handed over.
    if (::pipe2(ends, O_CLOEXEC) != 0) return nullptr;  // the destructor closes the others
    pipe.out = ends[0];
    pipe.in = ends[1];
    if (::fcntl(pipe.in, F_SETFL, O_NONBLOCK) != 0) return nullptr;
    // Where the kernel refuses the size (the user's pipes are over their
    // quota), a smaller pipe only means more hand-offs.
    (void)::fcntl(pipe.in, F_SETPIPE_SZ, static_cast<int>(kWriteBehindPipeBytes));
  }
  try {
    sink->thread_ = std::thread([s = sink.get()] { s->writeLoop(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return sink;
}

WriteBehindSink::~WriteBehindSink() {
  (void)finish();
  for (Pipe& pipe : pipes_) {
    if (pipe.in >= 0) ::close(pipe.in);
    if (pipe.out >= 0) ::close(pipe.out);
  }
}

void WriteBehindSink::fail(Status status) {
  std::lock_guard lock(mutex_);
  if (failure_.ok()) failure_ = std::move(status);
  failed_ = true;
}

Status WriteBehindSink::failure() {
  std::lock_guard lock(mutex_);
  return failure_;
}

void WriteBehindSink::writeOut(Pipe& pipe) {
  while (pipe.length > 0) {
    const bool failed = failed_.load();
    ssize_t n;
    if (!failed && splicing_ && fd_ >= 0) {
      n = ::splice(pipe.out, nullptr, fd_, nullptr, pipe.length, SPLICE_F_MOVE);
      if (n < 0 && errno == EINVAL) {
        splicing_ = false;  // opened for appending, say: written instead
        continue;
      }
    } else {
      // After a failure the rest is read and dropped, so that the transport
      // never waits for a pipe.
      if (buffer_.size() == 0) buffer_ = Bytes::Uninitialized(kWriteBehindBufferBytes);
      n = ::read(pipe.out, buffer_.data(), std::min(pipe.length, buffer_.size()));
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The pipe holds `length` bytes: reading it cannot end early.
      int err = n < 0 ? errno : EIO;
      Status s = Status::System(err, std::string("write: ") + ::strerror(err));
      fail(s);
      if (failed) return;  // even dropping failed: the pipe is left as it is
      continue;
    }
    auto moved = static_cast<size_t>(n);
    pipe.length -= moved;
    if (failed) continue;
    if (splicing_ && fd_ >= 0) {
      if (splicedOut_) splicedOut_(moved);
    } else if (Status s = writer_(buffer_.span().first(moved)); !s.ok()) {
      fail(std::move(s));
    }
  }
}

void WriteBehindSink::writeLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return written_ < queued_ || closed_; });
    if (written_ == queued_) return;  // closed, and everything written
    Pipe& pipe = pipes_[written_ % kWriteBehindPipes];
    lock.unlock();
    writeOut(pipe);
    lock.lock();
    ++written_;
    changed_.notify_all();
  }
}

bool WriteBehindSink::ready(const Pipe& pipe) const {
  if (pipe.length >= kWriteBehindHandOffBytes) return true;
  // A full pipe would keep the transport's next splice waiting for room
  // that only the writer makes: whatever filled it (a splice, or a write()
  // of the bytes read with a frame's header), it goes now.
  pollfd room{pipe.in, POLLOUT, 0};
  return ::poll(&room, 1, 0) == 0;
}

void WriteBehindSink::handOff() {
  std::unique_lock lock(mutex_);
  ++queued_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return queued_ - written_ < kWriteBehindPipes; });
}

int WriteBehindSink::spliceTarget() const {
  return failed_.load() ? -1 : pipes_[queued_ % kWriteBehindPipes].in;
}

void WriteBehindSink::spliced(size_t bytes) {
  Pipe& pipe = filling();
  pipe.length += bytes;
  if (ready(pipe)) handOff();
}

Status WriteBehindSink::write(std::span<const uint8_t> data) {
  while (!data.empty() && !failed_.load()) {
    Pipe& pipe = filling();
    ssize_t n = ::write(pipe.in, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      handOff();  // full, so not empty: the next one is
      continue;
    }
    if (n < 0) return Status::System(errno, std::string("write: ") + ::strerror(errno));
    pipe.length += static_cast<size_t>(n);
    data = data.subspan(static_cast<size_t>(n));
    if (ready(pipe)) handOff();
  }
  return failure();
}

Status WriteBehindSink::finish() {
  {
    std::lock_guard lock(mutex_);
    if (!closed_ && pipes_[queued_ % kWriteBehindPipes].length > 0) ++queued_;
    closed_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  return failure();
}

}  // namespace peekfs::client
