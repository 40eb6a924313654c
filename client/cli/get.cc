// get: copies a remote file the way cp would. A new or regular destination
// is written to a temporary file beside it and renamed into place at the
// end, so that it never holds a partial copy; anything else that exists (a
// device, a pipe, a socket) is opened and written through, as it is; a
// symbolic link is followed; '-' is standard output.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/io.h"
#include "client/cli/commands.h"
#include "client/cli/escape.h"
#include "client/cli/progress.h"
#include "client/cli/signals.h"

namespace peekfs::cli {
namespace {

Status systemError(std::string_view what, int err) {
  return Status::System(err, std::string(what) + ": " + strerror(err));
}

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Where the bytes go: a temporary file renamed over `path` at the end, or
// `path` itself, opened for writing.
class Destination {
 public:
  // Decides how to write `path` (which may not exist yet).
  static Result<Destination> open(const std::string& path) {
    Destination d;
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      // Follow the link: a regular target is replaced, anything else written through.
      char target[PATH_MAX];
      if (realpath(path.c_str(), target) == nullptr) {
        if (errno == ENOENT) return Status::System(ENOENT, "not writing through dangling symlink");
        return systemError("cannot follow the symbolic link", errno);
      }
      d.final_ = target;
    } else {
      d.final_ = path;
    }
    bool exists = stat(d.final_.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) return Status::System(EISDIR, "is a directory");
    if (exists && !S_ISREG(st.st_mode)) {
      d.fd_ = ::open(d.final_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
      if (d.fd_ < 0) return systemError("cannot open", errno);
      return d;
    }
    // A short name, so that a destination of 255 bytes still has a temporary file.
    d.temp_ = directoryOf(d.final_) + "/.peekfs-XXXXXX";
    d.fd_ = mkostemp(d.temp_.data(), O_CLOEXEC);
    if (d.fd_ < 0) {
      int err = errno;
      d.temp_.clear();
      return systemError("cannot create a temporary file", err);
    }
    (void)removeOnSignal(d.temp_.c_str());
    return d;
  }

  Destination(Destination&& other) noexcept
      : final_(std::move(other.final_)), temp_(std::move(other.temp_)), fd_(other.fd_) {
    other.fd_ = -1;
    other.temp_.clear();
  }
  Destination& operator=(Destination&&) = delete;
  ~Destination() { discard(); }

  Status write(std::span<const uint8_t> data) {
    Status s = writeAll(fd_, data);
    if (!s.ok()) return systemError("write", s.sysErrno());
    return s;
  }

  // Finishes the copy: a temporary file gets the remote permission bits
  // (less the umask) and is renamed into place.
  Status commit(uint32_t remoteMode) {
    if (temp_.empty()) {
      int fd = fd_;
      fd_ = -1;
      if (close(fd) != 0 && errno != EINTR) return systemError("close", errno);
      return Status::Ok();
    }
    mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd_, static_cast<mode_t>(remoteMode & 0777) & ~mask) != 0) {
      return systemError("chmod", errno);
    }
    int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0 && errno != EINTR) return systemError("close", errno);
    if (rename(temp_.c_str(), final_.c_str()) != 0) return systemError("rename", errno);
    temp_.clear();
    (void)removeOnSignal(nullptr);
    return Status::Ok();
  }

  void discard() {
    closeQuietly(fd_);
    fd_ = -1;
    if (temp_.empty()) return;  // committed, written through, or moved from
    unlink(temp_.c_str());
    temp_.clear();
    (void)removeOnSignal(nullptr);
  }

 private:
  Destination() = default;
  std::string final_;
  std::string temp_;  // empty when writing through
  int fd_ = -1;
};

// LOCAL itself, or LOCAL/<last name of REMOTE> when LOCAL is a directory.
std::string destinationFor(const std::string& remote, const std::string& local) {
  struct stat st {};
  if (stat(local.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return local;
  std::string name = remote;
  while (name.size() > 1 && name.ends_with('/')) name.pop_back();
  name = name.substr(name.rfind('/') + 1);
  return local + (local.ends_with('/') ? "" : "/") + name;
}

int copyToStandardOutput(Context& ctx, const std::string& remote) {
  client::ChunkSink toOutput = [&](std::span<const uint8_t> data) { return ctx.out.raw(data); };
  client::Outcome<client::FileRead> read = ctx.client.readFile(remote, toOutput);
  if (!read.ok()) (void)ctx.fail(remote, read.error());
  return ctx.status;
}

}  // namespace

int runGet(Context& ctx) {
  const std::string& remote = ctx.options.args[0];
  if (ctx.options.args[1] == "-") return copyToStandardOutput(ctx, remote);
  std::string dest = destinationFor(remote, ctx.options.args[1]);
  client::Outcome<openReply> opened = ctx.client.open(remote);
  if (!opened.ok()) {
    (void)ctx.fail(remote, opened.error());
    return ctx.status;
  }
  Result<Destination> out = Destination::open(dest);
  if (!out.ok()) {
    (void)ctx.fail(dest, client::Error::local(out.status()));
    (void)ctx.client.close(opened->Handle);
    return ctx.status;
  }
  Progress progress(quoteName(remote) + " -> " + quoteName(dest),
                    static_cast<uint64_t>(opened->Size), Progress::smartTerminal());
  client::ChunkSink toFile = [&](std::span<const uint8_t> data) {
    Status s = out->write(data);
    if (s.ok()) progress.advance(data.size());
    return s;
  };
  client::Outcome<uint64_t> copied = ctx.client.readAll(opened->Handle, toFile);
  client::Outcome<closeReply> closed = copied.ok() || !copied.error().isTransport()
                                           ? ctx.client.close(opened->Handle)
                                           : client::Outcome<closeReply>(copied.error());
  Status committed = copied.ok() ? out->commit(opened->Mode) : Status::Ok();
  progress.finish(copied.ok() && committed.ok());
  if (!copied.ok()) {
    bool local = copied.error().kind() == client::Error::Kind::kLocal;
    (void)ctx.fail(local ? dest : remote, copied.error());
  } else if (!committed.ok()) {
    (void)ctx.fail(dest, client::Error::local(committed));
  } else if (!closed.ok()) {
    (void)ctx.fail(remote, closed.error());
  }
  return ctx.status;
}

}  // namespace peekfs::cli
