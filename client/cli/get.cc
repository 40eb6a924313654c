// get: copies remote files the way cp and scp would. A new or regular destination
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

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "base/io.h"
#include "client/cli/commands.h"
#include "client/cli/progress.h"
#include "client/cli/signals.h"
#include "client/lib/escape.h"
#include "protocol/mode.h"

namespace peekfs::cli {
namespace {

Status systemError(std::string_view what, int err) {
  return Status::System(err, std::string(what) + ": " + strerror(err));
}

mode_t currentUmask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

timespec toTimespec(int64_t ns) {
  int64_t s = ns / 1000000000, rest = ns % 1000000000;
  if (rest < 0) {
    rest += 1000000000;
    --s;
  }
  return {static_cast<time_t>(s), static_cast<long>(rest)};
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
  // (less the umask, unless `keep`, which also keeps the modification time)
  // and is renamed into place.
  Status commit(uint32_t remoteMode, int64_t mtimeNs, bool keep) {
    if (temp_.empty()) {
      int fd = fd_;
      fd_ = -1;
      if (close(fd) != 0 && errno != EINTR) return systemError("close", errno);
      return Status::Ok();
    }
    mode_t mask = keep ? 0 : currentUmask();
    if (fchmod(fd_, static_cast<mode_t>(remoteMode & 0777) & ~mask) != 0) {
      return systemError("chmod", errno);
    }
    if (keep) {
      timespec times[2] = {{0, UTIME_OMIT}, toTimespec(mtimeNs)};
      if (futimens(fd_, times) != 0) return systemError("set the modification time", errno);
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

constexpr size_t kMaxDepth = 256;

std::string joinPath(const std::string& dir, const std::string& name) {
  return dir + (dir.ends_with('/') ? "" : "/") + name;
}

// The last name of a remote path: "/a/b/" -> "b".
std::string lastName(std::string path) {
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  return path.substr(path.rfind('/') + 1);
}

// "", ".", ".." and names holding '/' or NUL name no entry of a directory:
// taken as they are, they would write outside the destination.
bool isEntryName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

bool isLocalDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One file or directory to copy.
struct Item {
  std::string remote;
  std::string local;
  uint32_t mode = 0;
  int64_t mtimeNs = 0;
  int64_t size = 0;
  bool directory = false;
};

void note(std::string_view text) {
  reportEscaped(text);
}

class Copier {
 public:
  explicit Copier(Context& ctx)
      : ctx_(ctx),
        recursive_(ctx.options.flags.has("recursive")),
        keep_(ctx.options.flags.has("preserve")),
        noClobber_(ctx.options.flags.has("no-clobber")),
        quiet_(ctx.options.flags.has("quiet")) {}

  int run() {
    std::vector<std::string> sources = ctx_.options.args;
    std::string local = ".";
    if (sources.size() > 1) {
      local = sources.back();
      sources.pop_back();
    }
    if (local == "-") {
      if (sources.size() != 1) return usage("'-' (standard output) takes one file");
      return copyToStandardOutput(sources[0]);
    }
    bool intoDirectory = isLocalDirectory(local);
    if (sources.size() > 1 && !intoDirectory) {
      return usage("target " + client::quoteName(local) + " is not a directory");
    }
    if (!plan(sources, local, intoDirectory) || items_.empty()) return ctx_.status;
    copyAll(sources.size() == 1 && items_.size() == 1
                ? client::quoteName(items_[0].remote) + " -> " + client::quoteName(items_[0].local)
                : std::to_string(files_) + " files -> " + client::quoteName(local));
    return ctx_.status;
  }

 private:
  int usage(const std::string& text) {
    note("get: " + text);
    ctx_.status = 1;
    return ctx_.status;
  }

  int copyToStandardOutput(const std::string& remote) {
    client::ChunkSink toOutput = [&](std::span<const uint8_t> data) { return ctx_.out.raw(data); };
    client::Outcome<client::FileRead> read = ctx_.client.readFile(remote, toOutput);
    if (!read.ok()) (void)ctx_.fail(remote, read.error());
    return ctx_.status;
  }

  // Fills items_; false when the connection failed.
  bool plan(const std::vector<std::string>& sources, const std::string& local, bool intoDirectory) {
    std::vector<client::Outcome<statReply>> stats = ctx_.client.statEach(sources);
    for (size_t i = 0; i < sources.size(); ++i) {
      const std::string& remote = sources[i];
      if (!stats[i].ok()) {
        if (ctx_.fail(remote, stats[i].error())) return false;
        continue;
      }
      const statReply& st = *stats[i];
      std::string dest = intoDirectory ? joinPath(local, lastName(remote)) : local;
      if (st.Type == kindname::kDirectory) {
        if (!recursive_) {
          note("get: -r not given; omitting directory " + client::quoteName(remote));
          ctx_.status = 1;
          continue;
        }
        if (!walk(remote, dest, st)) return false;
      } else if (st.Type == kindname::kOther) {
        note("get: skipping special file " + client::quoteName(remote));
      } else {
        // A file, or a link that OPEN follows.
        items_.push_back({remote, dest, st.Mode, st.MtimeNs, st.Size, false});
        ++files_;
        total_ += static_cast<uint64_t>(std::max<int64_t>(st.Size, 0));
      }
    }
    return true;
  }

  // Adds the directory `remote` and everything below it, level by level.
  bool walk(const std::string& remote, const std::string& local, const statReply& st) {
    items_.push_back({remote, local, st.Mode, st.MtimeNs, 0, true});
    std::vector<size_t> level{items_.size() - 1};
    std::unordered_set<std::string> seen{remote};
    for (size_t depth = 0; !level.empty(); ++depth) {
      if (depth == kMaxDepth) {
        note(client::quoteName(remote) + ": deeper than " + std::to_string(kMaxDepth) +
             " levels; the rest is not copied");
        ctx_.status = 1;
        return true;
      }
      std::vector<std::string> paths;
      for (size_t d : level) paths.push_back(items_[d].remote);
      std::vector<client::Outcome<listResult>> listed = ctx_.client.listEach(paths);
      std::vector<size_t> next;
      for (size_t i = 0; i < level.size(); ++i) {
        if (!listed[i].ok()) {
          if (ctx_.fail(paths[i], listed[i].error())) return false;
          continue;
        }
        std::string dir = items_[level[i]].local;
        for (const listEntry& e : listed[i]->Entries) {
          std::string from = joinPath(paths[i], e.Name);
          if (!isEntryName(e.Name)) {
            note(client::quoteName(paths[i]) + ": skipped an entry with the impossible name " +
                 client::quoteName(e.Name));
            ctx_.status = 1;
          } else if (e.Type == kindname::kDirectory) {
            if (!seen.insert(from).second) continue;
            items_.push_back({from, joinPath(dir, e.Name), e.Mode, e.MtimeNs, 0, true});
            next.push_back(items_.size() - 1);
          } else if (e.Type == kindname::kFile) {
            items_.push_back({from, joinPath(dir, e.Name), e.Mode, e.MtimeNs, e.Size, false});
            ++files_;
            total_ += static_cast<uint64_t>(std::max<int64_t>(e.Size, 0));
          } else if (e.Type == kindname::kSymlink) {
            note("get: skipping symbolic link " + client::quoteName(from) +
                 " (its target cannot be read)");
          } else {
            note("get: skipping special file " + client::quoteName(from));
          }
        }
      }
      level = std::move(next);
    }
    return true;
  }

  void copyAll(const std::string& label) {
    Progress progress(label, total_, !quiet_ && Progress::smartTerminal());
    bool allCopied = true;
    std::vector<const Item*> directories;
    for (const Item& item : items_) {
      bool ok = item.directory ? makeDirectory(item) : copyFile(item, progress);
      allCopied &= ok;
      if (item.directory && ok) directories.push_back(&item);
      if (stopped_) break;
    }
    // Modes and times of directories last: their contents changed them.
    for (auto it = directories.rbegin(); keep_ && it != directories.rend(); ++it) {
      timespec times[2] = {{0, UTIME_OMIT}, toTimespec((*it)->mtimeNs)};
      (void)chmod((*it)->local.c_str(), static_cast<mode_t>((*it)->mode & 0777));
      (void)utimensat(AT_FDCWD, (*it)->local.c_str(), times, 0);
    }
    if (!quiet_) progress.finish(allCopied);
  }

  bool makeDirectory(const Item& item) {
    if (mkdir(item.local.c_str(), 0777) == 0 || (errno == EEXIST && isLocalDirectory(item.local))) {
      return true;
    }
    (void)ctx_.fail(item.local,
                    client::Error::local(systemError("cannot create directory", errno)));
    return false;
  }

  bool copyFile(const Item& item, Progress& progress) {
    struct stat st {};
    if (noClobber_ && lstat(item.local.c_str(), &st) == 0) return true;  // as cp -n: quietly
    client::Outcome<openReply> opened = ctx_.client.open(item.remote);
    if (!opened.ok()) {
      stopped_ = ctx_.fail(item.remote, opened.error());
      return false;
    }
    Result<Destination> out = Destination::open(item.local);
    if (!out.ok()) {
      stopped_ = ctx_.fail(item.local, client::Error::local(out.status()));
      (void)ctx_.client.close(opened->Handle);
      return false;
    }
    client::ChunkSink toFile = [&](std::span<const uint8_t> data) {
      Status s = out->write(data);
      if (s.ok()) progress.advance(data.size());
      return s;
    };
    client::Outcome<uint64_t> copied = ctx_.client.readAll(opened->Handle, toFile);
    client::Outcome<closeReply> closed = copied.ok() || !copied.error().isTransport()
                                             ? ctx_.client.close(opened->Handle)
                                             : client::Outcome<closeReply>(copied.error());
    Status committed =
        copied.ok() ? out->commit(opened->Mode, opened->MtimeNs, keep_) : Status::Ok();
    if (!copied.ok()) {
      bool local = copied.error().kind() == client::Error::Kind::kLocal;
      stopped_ = ctx_.fail(local ? item.local : item.remote, copied.error());
    } else if (!committed.ok()) {
      stopped_ = ctx_.fail(item.local, client::Error::local(committed));
    } else if (!closed.ok()) {
      stopped_ = ctx_.fail(item.remote, closed.error());
    }
    return copied.ok() && committed.ok() && closed.ok();
  }

  Context& ctx_;
  bool recursive_, keep_, noClobber_, quiet_;
  std::vector<Item> items_;  // directories before what they hold
  size_t files_ = 0;
  uint64_t total_ = 0;
  bool stopped_ = false;  // the connection or the output failed
};

}  // namespace

int runGet(Context& ctx) {
  return Copier(ctx).run();
}

}  // namespace peekfs::cli
