#include <fcntl.h>
#include <sys/stat.h>

#include "client/cli/byte_count.h"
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

struct Range {
  uint64_t offset = 0;
  std::optional<uint64_t> length;  // nothing: to the end
};

Result<Range> parseRange(const Options& options) {
  Range r;
  for (const char* name : {"offset", "length"}) {
    const std::string* v = options.flags.value(name);
    if (v == nullptr) continue;
    std::optional<uint64_t> n = parseByteCount(*v);
    if (!n)
      return Status::Invalid("--" + std::string(name) +
                             " wants a number of bytes (suffixes K, M, G, ...), not '" + *v + "'");
    if (std::string_view(name) == "offset") {
      r.offset = *n;
    } else {
      r.length = *n;
    }
  }
  return r;
}

}  // namespace

Status checkCat(const Options& options) {
  Result<Range> r = parseRange(options);
  return r.ok() ? Status::Ok() : std::move(r).status();
}

// The data goes from the helper's pipe straight to standard output: spliced
// where it is a pipe or a file, else written in pieces. With a range, no READ
// asks for bytes outside it.
int runCat(Context& ctx) {
  widenOutputPipe(ctx.out.fd());
  Result<Range> range = parseRange(ctx.options);
  if (!range.ok()) return 2;
  client::PipelineOptions options;
  options.offset = range->offset;
  options.length = range->length;
  for (const std::string& path : ctx.options.args) {
    if (Status s = ctx.out.flush(); !s.ok()) break;
    if (options.length == 0) {
      // Still opened, so that a missing file is reported as it is without a range.
      client::Outcome<openReply> o = ctx.client.open(path);
      if (o.ok()) {
        (void)ctx.client.close(o->Handle);
        continue;
      }
      if (ctx.fail(path, o.error())) break;
      continue;
    }
    client::Outcome<client::FileRead> read = ctx.client.readFileTo(path, ctx.out.fd(), options);
    if (read.ok()) continue;
    if (read.error().kind() == client::Error::Kind::kLocal)
      ctx.out.noteFailure(read.error().status());
    if (ctx.fail(path, read.error())) break;
  }
  return ctx.status;
}

}  // namespace peekfs::cli
