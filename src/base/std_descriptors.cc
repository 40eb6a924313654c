#include "base/std_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

namespace peekfs {
namespace {

// Puts `opened` at `fd` unless it is there already.
void moveTo(int opened, int fd) {
  if (opened == fd) return;
  dup2(opened, fd);
  close(opened);
}

// An empty pipe end at `fd`: the read end with no writer for input, the
// write end with no reader for output. The other end is closed.
void occupyWithPipe(int fd) {
  int ends[2];
  if (pipe(ends) != 0) return;
  int keep = fd == 0 ? ends[0] : ends[1];
  int other = fd == 0 ? ends[1] : ends[0];
  moveTo(keep, fd);  // when `other` is `fd`, this closes it
  if (other != fd) close(other);
}

}  // namespace

unsigned ensureStandardDescriptors() {
  unsigned wasClosed = 0;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    wasClosed |= 1u << fd;
    int opened = open("/dev/null", O_RDWR);
    if (opened >= 0) {
      moveTo(opened, fd);
    } else {
      occupyWithPipe(fd);
    }
  }
  return wasClosed;
}

}  // namespace peekfs
