// get: copies remote files the way cp and scp would. A new or regular
// destination is written to an unnamed temporary file in its directory and
// given its name at the end, so that it never holds a partial copy and an
// interrupted copy leaves nothing behind; where the file system has no
// unnamed files, a named temporary file is used and removed on a signal.
// Anything else that exists (a device, a pipe, a socket) is opened and
// written through, as it is; a symbolic link is followed; '-' is standard
// output. With -r, several files are copied at once.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/io.h"
#include "client/cli/commands.h"
#include "client/cli/progress.h"
#include "client/cli/signals.h"
#include "client/cli/walk.h"
#include "client/lib/escape.h"
#include "protocol/mode.h"

namespace peekfs::cli {
namespace {

Status systemError(std::string_view what, int err) {
  return Status::System(err, std::string(what) + ": " + strerror(err));
}

// Read once, before any copy runs: reading it means setting it for a moment,
// which must not happen while another thread creates a file.
mode_t processUmask() {
  static const mode_t mask = [] {
    mode_t m = umask(0);
    umask(m);
    return m;
  }();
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

// Data is written in pieces of this size: larger writes into a page cache
// file system were measured slower (the copy into its pages dominates).
constexpr size_t kWritePiece = 128 * 1024;

// Named temporary files are removed on a signal one at a time (signals.h),
// so copies through them take turns.
std::mutex namedTemporaryTurn;

// Whether a file opened with O_TMPFILE can be given a name through /proc.
bool canNameUnnamedFiles() {
  static const bool can = access("/proc/self/fd", X_OK) == 0;
  return can;
}

// Where the bytes go: an unnamed or named temporary file that takes the
// name `path` at the end, or `path` itself, opened for writing.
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
    std::string dir = directoryOf(d.final_);
    if (canNameUnnamedFiles()) {
      d.fd_ = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
      if (d.fd_ >= 0) {
        d.unnamed_ = true;
        return d;
      }
      // Not every file system has unnamed files; the others get a named one.
      if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return systemError("cannot create a temporary file", errno);
      }
    }
    d.turn_ = std::unique_lock(namedTemporaryTurn);
    // A short name, so that a destination of 255 bytes still has a temporary file.
    d.temp_ = dir + "/.peekfs-XXXXXX";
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
      : final_(std::move(other.final_)),
        temp_(std::move(other.temp_)),
        fd_(other.fd_),
        unnamed_(other.unnamed_),
        turn_(std::move(other.turn_)) {
    other.fd_ = -1;
    other.temp_.clear();
  }
  Destination& operator=(Destination&&) = delete;
  ~Destination() { discard(); }

  Status write(std::span<const uint8_t> data) {
    while (!data.empty()) {
      size_t n = std::min(data.size(), kWritePiece);
      Status s = writeAll(fd_, data.first(n));
      if (!s.ok()) return systemError("write", s.sysErrno());
      data = data.subspan(n);
    }
    return Status::Ok();
  }

  // Finishes the copy: a temporary file gets the remote permission bits
  // (less the umask, unless `keep`, which also keeps the modification time)
  // and takes the final name.
  Status commit(uint32_t remoteMode, int64_t mtimeNs, bool keep) {
    if (!unnamed_ && temp_.empty()) {
      int fd = fd_;
      fd_ = -1;
      if (close(fd) != 0 && errno != EINTR) return systemError("close", errno);
      return Status::Ok();
    }
    mode_t mask = keep ? 0 : processUmask();
    if (fchmod(fd_, static_cast<mode_t>(remoteMode & 0777) & ~mask) != 0) {
      return systemError("chmod", errno);
    }
    if (keep) {
      timespec times[2] = {{0, UTIME_OMIT}, toTimespec(mtimeNs)};
      if (futimens(fd_, times) != 0) return systemError("set the modification time", errno);
    }
    if (unnamed_) {
      if (Status s = nameUnnamed(); !s.ok()) return s;
    }
    int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0 && errno != EINTR) return systemError("close", errno);
    if (rename(temp_.c_str(), final_.c_str()) != 0) return systemError("rename", errno);
    temp_.clear();
    (void)removeOnSignal(nullptr);
    if (turn_.owns_lock()) turn_.unlock();
    return Status::Ok();
  }

  void discard() {
    closeQuietly(fd_);
    fd_ = -1;
    if (!temp_.empty()) {  // else committed, unnamed, written through, or moved from
      unlink(temp_.c_str());
      temp_.clear();
      (void)removeOnSignal(nullptr);
    }
    if (turn_.owns_lock()) turn_.unlock();
  }

 private:
  Destination() = default;

  // Links the unnamed file under a temporary name beside the final one (a
  // link cannot replace a file; rename can), in the turn of named files, so
  // that a signal before the rename removes it.
  Status nameUnnamed() {
    turn_ = std::unique_lock(namedTemporaryTurn);
    std::string self = "/proc/self/fd/" + std::to_string(fd_);
    std::string dir = directoryOf(final_);
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name =
          dir + "/.peekfs-" + std::to_string(getpid()) + "-" + std::to_string(temporaryCounter++);
      // Registered first: the signal may come while the link is made.
      (void)removeOnSignal(name.c_str());
      if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temp_ = std::move(name);
        unnamed_ = false;
        return Status::Ok();
      }
      int err = errno;
      (void)removeOnSignal(nullptr);
      if (err != EEXIST) return systemError("cannot name the temporary file", err);
    }
    return systemError("cannot name the temporary file", EEXIST);
  }

  static inline uint64_t temporaryCounter = 0;  // guarded by namedTemporaryTurn

  std::string final_;
  std::string temp_;  // a named temporary file; empty when there is none
  int fd_ = -1;
  bool unnamed_ = false;               // fd_ is an O_TMPFILE file with no name yet
  std::unique_lock<std::mutex> turn_;  // held while a named temporary file exists
};

// The last name of a remote path: "/a/b/" -> "b".
std::string lastName(std::string path) {
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  return path.substr(path.rfind('/') + 1);
}

bool isLocalDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline constexpr size_t kNoItem = std::numeric_limits<size_t>::max();

// One file or directory to copy.
struct Item {
  std::string remote;
  std::string local;
  uint32_t mode = 0;
  int64_t mtimeNs = 0;
  int64_t size = 0;
  bool directory = false;
  size_t parent = kNoItem;  // the directory item it is copied into, if any
};

void note(std::string_view text) {
  reportEscaped(text);
}

// How many files are copied at once, and the bytes of READs all of them
// together keep in flight: what a copy holds stays within both.
constexpr size_t kFilesInFlight = 8;
constexpr uint64_t kReadBytesInFlight = 16 << 20;
constexpr uint32_t kLargestRead = 1 << 20;
constexpr size_t kReadsPerFile = 8;

// The READs for a file of `size` bytes (as listed; it may have changed) when
// `files` files are copied at once: as many in flight as the file needs and
// its share of the bytes and of the window allows.
client::PipelineOptions readPlan(int64_t size, size_t files, int64_t window) {
  // One byte more than the file holds: the READ that meets the end comes back short.
  uint64_t want = static_cast<uint64_t>(std::max<int64_t>(size, 0)) + 1;
  uint64_t needed = (want + kLargestRead - 1) / kLargestRead;
  uint64_t byBytes = kReadBytesInFlight / files / kLargestRead;
  uint64_t byWindow = static_cast<uint64_t>(std::max<int64_t>(window, 1)) / files;
  uint64_t depth = std::min({needed, byBytes, byWindow, uint64_t{kReadsPerFile}});
  return {kLargestRead, static_cast<size_t>(std::max<uint64_t>(depth, 1))};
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
    (void)processUmask();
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

  void addFile(std::string remote, std::string local, const listEntry& e, size_t parent) {
    items_.push_back(
        {std::move(remote), std::move(local), e.Mode, e.MtimeNs, e.Size, false, parent});
    ++files_;
    total_ += static_cast<uint64_t>(std::max<int64_t>(e.Size, 0));
  }

  // Fills items_; false when the connection failed.
  bool plan(const std::vector<std::string>& sources, const std::string& local, bool intoDirectory) {
    std::vector<client::Outcome<statReply>> stats = ctx_.client.statEach(sources);
    std::vector<WalkDir> roots;
    for (size_t i = 0; i < sources.size(); ++i) {
      const std::string& remote = sources[i];
      if (!stats[i].ok()) {
        if (ctx_.fail(remote, stats[i].error())) return false;
        continue;
      }
      const statReply& st = *stats[i];
      listEntry meta{st.Mode, st.MtimeNs, lastName(remote), st.Size, st.Type};
      std::string dest = intoDirectory ? joinPath(local, lastName(remote)) : local;
      if (st.Type == kindname::kDirectory) {
        if (!recursive_) {
          note("get: -r not given; omitting directory " + client::quoteName(remote));
          ctx_.status = 1;
          continue;
        }
        items_.push_back({remote, dest, st.Mode, st.MtimeNs, 0, true, kNoItem});
        dirItems_.emplace(remote, items_.size() - 1);
        roots.push_back({remote, 0, roots.size(), kNoParent, meta});
      } else if (st.Type == kindname::kOther) {
        note("get: skipping special file " + client::quoteName(remote));
      } else {
        addFile(remote, dest, meta, kNoItem);  // a file, or a link that OPEN follows
      }
    }
    if (roots.empty()) return true;
    WalkCallbacks callbacks;
    callbacks.listed = [this](const WalkDir& dir, const std::vector<listEntry>& entries) {
      listed(dir, entries);
    };
    return walkTree(ctx_, std::move(roots), {.cutOff = "copied"}, callbacks);
  }

  void listed(const WalkDir& dir, const std::vector<listEntry>& entries) {
    auto found = dirItems_.find(dir.path);
    if (found == dirItems_.end()) return;  // listed as another operand's subdirectory
    size_t parent = found->second;
    dirItems_.erase(found);  // each directory is listed once
    std::string into = items_[parent].local;
    for (const listEntry& e : entries) {
      std::string from = joinPath(dir.path, e.Name);
      if (e.Type == kindname::kDirectory) {
        items_.push_back({from, joinPath(into, e.Name), e.Mode, e.MtimeNs, 0, true, parent});
        dirItems_.emplace(std::move(from), items_.size() - 1);
      } else if (e.Type == kindname::kFile) {
        addFile(std::move(from), joinPath(into, e.Name), e, parent);
      } else if (e.Type == kindname::kSymlink) {
        note("get: skipping symbolic link " + client::quoteName(from) +
             " (its target cannot be read)");
      } else {
        note("get: skipping special file " + client::quoteName(from));
      }
    }
  }

  void copyAll(const std::string& label) {
    Progress progress(label, total_, !quiet_ && Progress::smartTerminal());
    // Directories first (each after the one holding it), then the files, several at once.
    std::vector<bool> made(items_.size(), false);
    std::vector<size_t> files;
    std::vector<const Item*> directories;
    for (size_t i = 0; i < items_.size(); ++i) {
      const Item& item = items_[i];
      // Nothing goes into a directory that could not be made; that was reported.
      if (item.parent != kNoItem && !made[item.parent]) continue;
      if (!item.directory) {
        files.push_back(i);
      } else if (makeDirectory(item)) {
        made[i] = true;
        directories.push_back(&item);
      } else {
        allCopied_ = false;
      }
    }
    copyFiles(files, progress);
    // Modes and times of directories last: their contents changed them.
    for (auto it = directories.rbegin(); keep_ && it != directories.rend(); ++it) {
      timespec times[2] = {{0, UTIME_OMIT}, toTimespec((*it)->mtimeNs)};
      (void)chmod((*it)->local.c_str(), static_cast<mode_t>((*it)->mode & 0777));
      (void)utimensat(AT_FDCWD, (*it)->local.c_str(), times, 0);
    }
    if (!quiet_) progress.finish(allCopied_);
  }

  // Copies the files items_[i] for i in `files`, up to kFilesInFlight at once.
  void copyFiles(const std::vector<size_t>& files, Progress& progress) {
    size_t workers = std::min(kFilesInFlight, files.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i = next++; i < files.size() && !stopped_; i = next++) {
        const Item& item = items_[files[i]];
        if (!copyFile(item, progress, readPlan(item.size, workers, ctx_.client.window()))) {
          allCopied_ = false;
        }
      }
    };
    // std::async runs the work here, at get(), if no thread can be had.
    std::vector<std::future<void>> helpers;
    for (size_t i = 1; i < workers; ++i) helpers.push_back(std::async(work));
    work();
    for (std::future<void>& h : helpers) h.get();
  }

  bool makeDirectory(const Item& item) {
    if (mkdir(item.local.c_str(), 0777) == 0 || (errno == EEXIST && isLocalDirectory(item.local))) {
      return true;
    }
    (void)fail(item.local, client::Error::local(systemError("cannot create directory", errno)));
    return false;
  }

  // ctx_.fail for any thread; stops the copy when the connection or the
  // output failed.
  bool fail(std::string_view what, const client::Error& error) {
    std::lock_guard lock(shared_);
    if (ctx_.fail(what, error)) stopped_ = true;
    return false;
  }

  bool copyFile(const Item& item, Progress& progress, client::PipelineOptions reads) {
    struct stat st {};
    if (noClobber_ && lstat(item.local.c_str(), &st) == 0) return true;  // as cp -n: quietly
    client::Outcome<openReply> opened = ctx_.client.open(item.remote);
    if (!opened.ok()) return fail(item.remote, opened.error());
    Result<Destination> out = Destination::open(item.local);
    if (!out.ok()) {
      (void)ctx_.client.close(opened->Handle);
      return fail(item.local, client::Error::local(out.status()));
    }
    client::ChunkSink toFile = [&](std::span<const uint8_t> data) {
      Status s = out->write(data);
      if (s.ok()) {
        std::lock_guard lock(shared_);
        progress.advance(data.size());
      }
      return s;
    };
    client::Outcome<uint64_t> copied = ctx_.client.readAll(opened->Handle, toFile, reads);
    client::Outcome<closeReply> closed = copied.ok() || !copied.error().isTransport()
                                             ? ctx_.client.close(opened->Handle)
                                             : client::Outcome<closeReply>(copied.error());
    Status committed =
        copied.ok() ? out->commit(opened->Mode, opened->MtimeNs, keep_) : Status::Ok();
    if (!copied.ok()) {
      bool local = copied.error().kind() == client::Error::Kind::kLocal;
      return fail(local ? item.local : item.remote, copied.error());
    }
    if (!committed.ok()) return fail(item.local, client::Error::local(committed));
    if (!closed.ok()) return fail(item.remote, closed.error());
    return true;
  }

  Context& ctx_;
  bool recursive_, keep_, noClobber_, quiet_;
  std::vector<Item> items_;  // directories before what they hold
  // The directory items not listed yet, by remote path.
  std::unordered_map<std::string, size_t> dirItems_;
  size_t files_ = 0;
  uint64_t total_ = 0;
  std::mutex shared_;                 // guards ctx_ and the progress while files are copied
  std::atomic<bool> stopped_{false};  // the connection or the output failed
  std::atomic<bool> allCopied_{true};
};

}  // namespace

Status checkGet(const Options& options) {
  Options sources = options;
  if (sources.args.size() > 1) sources.args.pop_back();
  return checkAbsolutePaths(sources);
}

int runGet(Context& ctx) {
  return Copier(ctx).run();
}

}  // namespace peekfs::cli
