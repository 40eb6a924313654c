// The stand-in helper of client_reply_fuzz: writes the file named by its
// argument to standard output, closes it, and then reads standard input
// until it ends, so that the client sees the end of the replies after the
// last frame and none of its requests fails to send. Built without
// sanitizers and statically, because it is started once per fuzz input.
#include <fcntl.h>
#include <unistd.h>

namespace {

bool writeAll(int fd, const char* p, ssize_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, static_cast<size_t>(n));
    if (w < 0) return false;
    p += w;
    n -= w;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
    if (!writeAll(1, buf, n)) break;
  }
  close(1);
  while (read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
