#include <fcntl.h>
#include <sys/stat.h>

#include "client/cli/commands.h"

namespace peekfs::cli {
namespace {

// What an unprivileged process may ask for (/proc/sys/fs/pipe-max-size).
constexpr int kOutputPipeSize = 1 << 20;

// Through a reader's default 64 KiB pipe every 64 KiB is a hand-off between
// this process and the reader (`peekfs cat F | wc -c` made three times the
// context switches of a 1 MiB pipe). A pipe that is wider already, or a
// refusal (the user's pipe quota), leaves it as it is.
void widenOutputPipe(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  int size = fcntl(fd, F_GETPIPE_SZ);
  if (size >= 0 && size < kOutputPipeSize) (void)fcntl(fd, F_SETPIPE_SZ, kOutputPipeSize);
}

}  // namespace

// The data goes from the helper's pipe straight to standard output: spliced
// where it is a pipe or a file, else written in pieces.
int runCat(Context& ctx) {
  widenOutputPipe(ctx.out.fd());
  for (const std::string& path : ctx.options.args) {
    if (Status s = ctx.out.flush(); !s.ok()) break;
    client::Outcome<client::FileRead> read = ctx.client.readFileTo(path, ctx.out.fd());
    if (read.ok()) continue;
    if (read.error().kind() == client::Error::Kind::kLocal)
      ctx.out.noteFailure(read.error().status());
    if (ctx.fail(path, read.error())) break;
  }
  return ctx.status;
}

}  // namespace peekfs::cli
