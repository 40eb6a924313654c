#include "base/io.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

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
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // A descriptor shared with a parent may have been made non-blocking.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (int err = waitUntilReady(fd, POLLOUT); err != 0) return Status::System(err, "poll");
        continue;
      }
      return Status::System(errno, "write");
    }
    data = data.subspan(static_cast<size_t>(n));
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

}  // namespace peekfs
