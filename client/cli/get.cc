// get: copies a remote file into a temporary file beside the destination and
// renames it into place at the end, so that the destination never holds a
// partial copy.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/io.h"
#include "client/cli/commands.h"
#include "client/cli/progress.h"

namespace peekfs::cli {
namespace {

// The temporary file to remove when a signal ends the copy half-way; only
// async-signal-safe calls touch it in the handler.
char pendingTemp[PATH_MAX + 32];

void removeTempAndDie(int sig) {
  if (pendingTemp[0] != '\0') unlink(pendingTemp);
  signal(sig, SIG_DFL);
  raise(sig);
}

std::string systemText(std::string_view what, int err) {
  return std::string(what) + ": " + strerror(err);
}

class TempFile {
 public:
  // Creates "<dir>/.<name>.peekfs-XXXXXX" for `dest`.
  static Result<TempFile> createFor(const std::string& dest) {
    size_t slash = dest.rfind('/');
    std::string dir = slash == std::string::npos ? "." : dest.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? dest : dest.substr(slash + 1);
    TempFile t;
    t.path_ = dir + (dir.ends_with('/') ? "" : "/") + "." + name + ".peekfs-XXXXXX";
    if (t.path_.size() >= sizeof pendingTemp) {
      return Status::System(ENAMETOOLONG,
                            systemText("cannot create a temporary file", ENAMETOOLONG));
    }
    t.fd_ = mkostemp(t.path_.data(), O_CLOEXEC);
    if (t.fd_ < 0)
      return Status::System(errno, systemText("cannot create a temporary file", errno));
    memcpy(pendingTemp, t.path_.c_str(), t.path_.size() + 1);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, removeTempAndDie);
    return t;
  }

  TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
    other.fd_ = -1;
    other.path_.clear();
  }
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() { discard(); }

  Status write(std::span<const uint8_t> data) {
    Status s = writeAll(fd_, data);
    if (!s.ok()) return Status::System(s.sysErrno(), systemText("write", s.sysErrno()));
    return s;
  }

  // Gives the file the remote permission bits (less the umask), closes it and
  // renames it to `dest`.
  Status commit(const std::string& dest, uint32_t remoteMode) {
    mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd_, static_cast<mode_t>(remoteMode & 0777) & ~mask) != 0) {
      return Status::System(errno, systemText("chmod", errno));
    }
    int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0 && errno != EINTR) return Status::System(errno, systemText("close", errno));
    if (rename(path_.c_str(), dest.c_str()) != 0) {
      return Status::System(errno, systemText("rename", errno));
    }
    path_.clear();
    pendingTemp[0] = '\0';
    return Status::Ok();
  }

  void discard() {
    closeQuietly(fd_);
    fd_ = -1;
    if (path_.empty()) return;  // committed, or moved from
    unlink(path_.c_str());
    path_.clear();
    pendingTemp[0] = '\0';
  }

 private:
  TempFile() = default;
  std::string path_;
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

}  // namespace

int runGet(Context& ctx) {
  const std::string& remote = ctx.options.args[0];
  std::string dest = destinationFor(remote, ctx.options.args[1]);
  client::Outcome<openReply> opened = ctx.client.open(remote);
  if (!opened.ok()) {
    (void)ctx.fail(remote, opened.error());
    return ctx.status;
  }
  Result<TempFile> temp = TempFile::createFor(dest);
  if (!temp.ok()) {
    (void)ctx.fail(dest, client::Error::local(temp.status()));
    (void)ctx.client.close(opened->Handle);
    return ctx.status;
  }
  Progress progress(remote + " -> " + dest, static_cast<uint64_t>(opened->Size),
                    Progress::smartTerminal());
  client::ChunkSink toFile = [&](std::span<const uint8_t> data) {
    Status s = temp->write(data);
    if (s.ok()) progress.advance(data.size());
    return s;
  };
  client::Outcome<uint64_t> copied = ctx.client.readAll(opened->Handle, toFile);
  client::Outcome<closeReply> closed = ctx.client.close(opened->Handle);
  Status committed = copied.ok() ? temp->commit(dest, opened->Mode) : Status::Ok();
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
