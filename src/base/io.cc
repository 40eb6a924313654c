#include "base/io.h"

#include <errno.h>
#include <unistd.h>

namespace peekfs {

Status writeAll(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::System(errno, "write");
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return Status::Ok();
}

Result<size_t> readSome(int fd, std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Status::System(errno, "read");
  }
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
