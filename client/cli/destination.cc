#include "client/cli/destination.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include "base/io.h"
#include "client/cli/signals.h"
#include "client/cli/walk.h"
#include "protocol/mode.h"

namespace peekfs::cli {
namespace {

Status systemError(std::string_view what, int err) {
  return Status::System(err, std::string(what) + ": " + strerror(err));
}

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Data is written in pieces of at most this size. Into ext4 the file system
// takes a block of memory as large as the write, and on a virtual machine
// that hands free memory back to its host, large blocks often have to be
// provided afresh: in bench/run, 1 GiB written behind (write_behind.h) in
// writes of 512 KiB or 1 MiB was as fast as in these in some runs and four
// times slower in about half of them; writes of 128 KiB and 64 KiB were a
// tenth and a third slower.
constexpr size_t kWritePiece = 256 * 1024;

// Named temporary files are removed on a signal one at a time (signals.h),
// so copies through them take turns.
std::mutex namedTemporaryTurn;
std::atomic<uint64_t> temporaryCounter{0};

// Whether a file opened with O_TMPFILE can be given a name through /proc.
bool haveProc() {
  static const bool have = access("/proc/self/fd", X_OK) == 0;
  return have;
}

std::string temporaryName() {
  return ".peekfs-" + std::to_string(getpid()) + "-" + std::to_string(temporaryCounter++);
}

timespec toTimespec(int64_t ns) {
  int64_t s = ns / 1000000000, rest = ns % 1000000000;
  if (rest < 0) {
    rest += 1000000000;
    --s;
  }
  return {static_cast<time_t>(s), static_cast<long>(rest)};
}

// openat2 beneath `root` with no link anywhere; ENOSYS where the kernel lacks it.
int openBeneath(int root, const std::string& relative) {
  open_how how{};
  how.flags = static_cast<uint64_t>(kDirectoryFlags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

int openAt(int dir, const char* name, int flags, mode_t mode = 0) {
  for (;;) {
    int fd = ::openat(dir, name, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// One component at a time, each without following a link: what openat2
// does where the kernel has no openat2.
int openComponents(int root, std::string_view relative) {
  int fd = fcntl(root, F_DUPFD_CLOEXEC, 0);
  while (fd >= 0 && !relative.empty()) {
    size_t slash = relative.find('/');
    std::string name(relative.substr(0, slash));
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    if (!isValidEntryName(name)) {
      close(fd);
      errno = EXDEV;  // as openat2 refuses to leave its root
      return -1;
    }
    int next = openAt(fd, name.c_str(), kDirectoryFlags);
    int err = errno;
    close(fd);
    errno = err;
    fd = next;
  }
  return fd;
}

// What is at `name` in `dir`, without following a link.
int statAt(int dir, const std::string& name, struct stat& st) {
  return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
}

Status closeChecked(int& fd) {
  int f = fd;
  fd = -1;
  if (close(f) != 0 && errno != EINTR) return systemError("close", errno);
  return Status::Ok();
}

// Copies `size` bytes of `from` into `to`, both at offset 0, within the kernel
// where it can.
Status copyLocal(int from, int to, uint64_t size) {
  loff_t in = 0, out = 0;
  while (static_cast<uint64_t>(in) < size) {
    size_t want =
        static_cast<size_t>(std::min<uint64_t>(size - static_cast<uint64_t>(in), 1 << 30));
    ssize_t n = copy_file_range(from, &in, to, &out, want, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return systemError("copy", EIO);  // the temporary file shrank
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
      return systemError("write", errno);
    }
    // No copy in the kernel between these two: through a buffer.
    std::vector<uint8_t> buf(kWritePiece);
    while (static_cast<uint64_t>(in) < size) {
      ssize_t got = pread(from, buf.data(), buf.size(), in);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return systemError("read the temporary file", got < 0 ? errno : EIO);
      Status s = writeAll(to, {buf.data(), static_cast<size_t>(got)});
      if (!s.ok()) return systemError("write", s.sysErrno());
      in += got;
    }
  }
  return Status::Ok();
}

}  // namespace

mode_t processUmask() {
  static const mode_t mask = [] {
    mode_t m = umask(0);
    umask(m);
    return m;
  }();
  return mask;
}

Status applyMode(int fd, uint32_t modeWord, bool special) {
  mode_t mode = toStMode(modeWord) & (special ? 07777 : 0777);
  if (fchmod(fd, mode) == 0) return Status::Ok();
  // The special bits only where the user may set them, as cp -p keeps them.
  if (errno == EPERM && (mode & 07000) != 0 && fchmod(fd, mode & 0777) == 0) return Status::Ok();
  return systemError("chmod", errno);
}

Status applyTime(int fd, int64_t mtimeNs) {
  timespec times[2] = {{0, UTIME_OMIT}, toTimespec(mtimeNs)};
  if (futimens(fd, times) != 0) return systemError("set the modification time", errno);
  return Status::Ok();
}

Status makeLink(const LocalDir& dir, const std::string& name, const std::string& target,
                std::optional<int64_t> mtimeNs) {
  if (target.empty() || target.find('\0') != std::string::npos) {
    return Status::System(EINVAL, "cannot create symbolic link: its target cannot be stored");
  }
  if (symlinkat(target.c_str(), dir.fd(), name.c_str()) != 0) {
    if (errno != EEXIST) return systemError("cannot create symbolic link", errno);
    struct stat st {};
    if (statAt(dir.fd(), name, st) == 0 && S_ISDIR(st.st_mode)) {
      return Status::System(EISDIR, "cannot overwrite directory with non-directory");
    }
    // Removes the name only (a directory swapped in meanwhile is refused
    // with EISDIR): nothing is followed.
    if (unlinkat(dir.fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
      return systemError("cannot remove", errno);
    }
    if (symlinkat(target.c_str(), dir.fd(), name.c_str()) != 0) {
      return systemError("cannot create symbolic link", errno);
    }
  }
  if (!mtimeNs) return Status::Ok();
  timespec times[2] = {{0, UTIME_OMIT}, toTimespec(*mtimeNs)};
  if (utimensat(dir.fd(), name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return systemError("set the modification time", errno);
  }
  return Status::Ok();
}

bool existsIn(const LocalDir& dir, const std::string& name) {
  struct stat st {};
  return statAt(dir.fd(), name, st) == 0;
}

// LocalDir

Result<LocalDir> LocalDir::openNamed(const std::string& path) {
  int fd = openAt(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return systemError("cannot open directory", errno);
  return LocalDir(fd, path);
}

Result<LocalDir> LocalDir::openBelow(const LocalDir& root, std::string_view relative) {
  std::string rel(relative.empty() ? "." : relative);
  static std::atomic<bool> noOpenat2{false};
  int fd = -1;
  if (!noOpenat2.load()) {
    fd = openBeneath(root.fd(), rel);
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) noOpenat2.store(true);  // EPERM: seccomp
  }
  if (noOpenat2.load()) fd = openComponents(root.fd(), relative);
  std::string shown = relative.empty() ? root.path() : joinPath(root.path(), relative);
  if (fd < 0) {
    int err = errno;
    // A link (or a file) where a directory of the copy was: never followed.
    if (err == ELOOP || err == ENOTDIR || err == EXDEV) {
      return Status::System(err, "not a directory of the copy (a link or a file is in its place)");
    }
    return systemError("cannot open directory", err);
  }
  return LocalDir(fd, std::move(shown));
}

Result<LocalDir> LocalDir::makeChild(std::string_view name, mode_t mode) const {
  std::string n(name);
  if (mkdirat(fd_, n.c_str(), mode) != 0 && errno != EEXIST) {
    return systemError("cannot create directory", errno);
  }
  int fd = openAt(fd_, n.c_str(), kDirectoryFlags);
  if (fd >= 0) return LocalDir(fd, pathOf(name));
  int err = errno;
  struct stat st {};
  if ((err == ELOOP || err == ENOTDIR) && statAt(fd_, n, st) == 0) {
    // As cp -r says it: a link or a file where the directory goes.
    return Status::System(EEXIST, "cannot overwrite non-directory with directory");
  }
  return systemError("cannot open directory", err);
}

LocalDir::LocalDir(LocalDir&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

LocalDir& LocalDir::operator=(LocalDir&& other) noexcept {
  if (this != &other) {
    closeQuietly(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

LocalDir::~LocalDir() {
  closeQuietly(fd_);
}

std::string LocalDir::pathOf(std::string_view name) const {
  return joinPath(path_, name);
}

// FileDestination

Result<FileDestination> FileDestination::open(const LocalDir& dir, const std::string& name,
                                              bool followLink) {
  FileDestination d;
  d.dirFd_ = fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
  if (d.dirFd_ < 0) return systemError("cannot open directory", errno);
  d.name_ = name;
  d.shown_ = dir.pathOf(name);
  struct stat st {};
  if (statAt(d.dirFd_, name, st) == 0 && S_ISLNK(st.st_mode)) {
    if (!followLink) return Status::System(ELOOP, "not writing through a symbolic link");
    // The user named the link: what it points to is the destination, as cp has it.
    char target[PATH_MAX];
    if (realpath(d.shown_.c_str(), target) == nullptr) {
      if (errno == ENOENT) return Status::System(ENOENT, "not writing through dangling symlink");
      return systemError("cannot follow the symbolic link", errno);
    }
    std::string resolved = target;
    size_t slash = resolved.rfind('/');
    Result<LocalDir> parent = LocalDir::openNamed(slash == 0 ? "/" : resolved.substr(0, slash));
    if (!parent.ok()) return parent.status();
    return open(*parent, resolved.substr(slash + 1), false);
  }
  bool exists = statAt(d.dirFd_, name, st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return Status::System(EISDIR, "is a directory");
  if (exists && !S_ISREG(st.st_mode)) {
    d.fate_ = FileFate::kWriteThrough;
    d.fd_ = openAt(d.dirFd_, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (d.fd_ < 0) return systemError("cannot open", errno);
    return d;
  }
  d.fate_ = exists ? FileFate::kReplaceBytes : FileFate::kCreate;
  if (exists && faccessat(d.dirFd_, name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
    return systemError("cannot open", errno);  // found now, not after the whole file arrived
  }
  if (Status s = d.openTemporary(); !s.ok()) return s;
  return d;
}

Status FileDestination::openTemporary() {
  if (haveProc()) {
    fd_ = openAt(dirFd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      unnamed_ = true;
      return Status::Ok();
    }
    // Not every file system has unnamed files; the others get a named one.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return systemError("cannot create a temporary file", errno);
    }
  }
  turn_ = std::unique_lock(namedTemporaryTurn);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = temporaryName();
    tempOnSignal_ = haveProc() ? "/proc/self/fd/" + std::to_string(dirFd_) + "/" + name
                               : joinPath(shown_.substr(0, shown_.rfind('/')), name);
    // Registered first: the signal may come while the file is made.
    (void)removeOnSignal(tempOnSignal_.c_str());
    if (interruptedBySignal()) {
      (void)removeOnSignal(nullptr);
      turn_.unlock();
      return systemError("cannot create a temporary file", EINTR);
    }
    fd_ = openAt(dirFd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      temp_ = std::move(name);
      return Status::Ok();
    }
    int err = errno;
    (void)removeOnSignal(nullptr);
    if (err != EEXIST) {
      turn_.unlock();
      return systemError("cannot create a temporary file", err);
    }
  }
  turn_.unlock();
  return systemError("cannot create a temporary file", EEXIST);
}

// Links the unnamed file under a temporary name beside the final one (a link
// cannot replace a file; rename can), in the turn of named files, so that a
// signal before the rename removes it.
Status FileDestination::nameTemporary() {
  turn_ = std::unique_lock(namedTemporaryTurn);
  std::string self = "/proc/self/fd/" + std::to_string(fd_);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = temporaryName();
    tempOnSignal_ = "/proc/self/fd/" + std::to_string(dirFd_) + "/" + name;
    (void)removeOnSignal(tempOnSignal_.c_str());
    if (interruptedBySignal()) {
      (void)removeOnSignal(nullptr);
      return systemError("cannot name the temporary file", EINTR);
    }
    if (linkat(AT_FDCWD, self.c_str(), dirFd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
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

FileDestination::FileDestination(FileDestination&& other) noexcept
    : dirFd_(other.dirFd_),
      name_(std::move(other.name_)),
      shown_(std::move(other.shown_)),
      temp_(std::move(other.temp_)),
      tempOnSignal_(std::move(other.tempOnSignal_)),
      fd_(other.fd_),
      unnamed_(other.unnamed_),
      fate_(other.fate_),
      turn_(std::move(other.turn_)) {
  other.fd_ = -1;
  other.dirFd_ = -1;
  other.temp_.clear();
}

FileDestination::~FileDestination() {
  discard();
  closeQuietly(dirFd_);
}

Status FileDestination::write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    size_t n = std::min(data.size(), kWritePiece);
    Status s = writeAll(fd_, data.first(n));
    if (!s.ok()) return systemError("write", s.sysErrno());
    data = data.subspan(n);
  }
  return Status::Ok();
}

Status FileDestination::commit(uint32_t remoteMode, int64_t mtimeNs, bool preserve) {
  if (fate_ == FileFate::kWriteThrough) return closeChecked(fd_);
  if (fate_ == FileFate::kReplaceBytes) {
    Status s = replaceBytes(remoteMode, mtimeNs, preserve);
    discard();  // the temporary file; the unnamed one vanishes with its descriptor
    return s;
  }
  if (!preserve) remoteMode &= ~static_cast<uint32_t>(processUmask());
  if (Status s = applyMode(fd_, remoteMode, preserve); !s.ok()) return s;
  if (preserve) {
    if (Status s = applyTime(fd_, mtimeNs); !s.ok()) return s;
  }
  if (unnamed_) {
    if (Status s = nameTemporary(); !s.ok()) return s;
  }
  if (Status s = closeChecked(fd_); !s.ok()) return s;
  if (renameat(dirFd_, temp_.c_str(), dirFd_, name_.c_str()) != 0) {
    return systemError("rename", errno);
  }
  temp_.clear();
  (void)removeOnSignal(nullptr);
  if (turn_.owns_lock()) turn_.unlock();
  return Status::Ok();
}

// The existing file keeps its inode: truncated and written from the
// temporary file, which holds every byte by now.
Status FileDestination::replaceBytes(uint32_t remoteMode, int64_t mtimeNs, bool preserve) {
  struct stat temp {};
  if (fstat(fd_, &temp) != 0) return systemError("stat the temporary file", errno);
  int target = openAt(dirFd_, name_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (target < 0) return systemError("cannot open", errno);
  struct stat st {};
  Status s;
  if (fstat(target, &st) != 0) {
    s = systemError("stat", errno);
  } else if (!S_ISREG(st.st_mode)) {
    s = Status::System(EEXIST, "replaced by something that is not a file during the copy");
  } else if (ftruncate(target, 0) != 0) {
    s = systemError("truncate", errno);
  } else {
    s = copyLocal(fd_, target, static_cast<uint64_t>(temp.st_size));
  }
  if (s.ok() && preserve) s = applyMode(target, remoteMode, true);
  if (s.ok() && preserve) s = applyTime(target, mtimeNs);
  Status closed = closeChecked(target);
  return s.ok() ? closed : s;
}

void FileDestination::discard() {
  closeQuietly(fd_);
  fd_ = -1;
  if (!temp_.empty()) {
    unlinkat(dirFd_, temp_.c_str(), 0);
    temp_.clear();
    (void)removeOnSignal(nullptr);
  }
  if (turn_.owns_lock()) turn_.unlock();
}

}  // namespace peekfs::cli
