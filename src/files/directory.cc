#include "files/directory.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/bytes.h"
#include "base/io.h"
#include "files/errors.h"
#include "files/syscalls.h"
#include "protocol/frame.h"
#include "protocol/mode.h"

namespace peekfs {
namespace {

// The kernel's directory record: u64 inode, s64 offset, u16 record length,
// u8 file type, then the NUL-terminated name.
constexpr size_t kInodeOffset = 0;
constexpr size_t kNextOffset = 8;
constexpr size_t kLengthOffset = 16;
constexpr size_t kTypeOffset = 18;
constexpr size_t kNameOffset = 19;

// File type bytes of directory records (DT_*).
bool isKnownType(uint8_t type) {
  switch (type) {
    case DT_FIFO:
    case DT_CHR:
    case DT_DIR:
    case DT_BLK:
    case DT_REG:
    case DT_LNK:
    case DT_SOCK:
      return true;
    default:
      return false;
  }
}

struct Record {
  uint64_t inode = 0;
  int64_t next = 0;  // the directory's offset of the record after this one
  uint8_t type = 0;
  std::string_view name;
};

// REQUIRES: `bytes` holds at least kNameOffset bytes.
Record decodeRecord(std::string_view bytes) {
  Record record;
  std::memcpy(&record.inode, bytes.data() + kInodeOffset, sizeof record.inode);
  std::memcpy(&record.next, bytes.data() + kNextOffset, sizeof record.next);
  record.type = static_cast<uint8_t>(bytes[kTypeOffset]);
  std::string_view name = bytes.substr(kNameOffset);
  record.name = name.substr(0, name.find('\0'));
  return record;
}

// Status of `name` in the open directory `fd`, without following a symbolic
// link: 0, or the error number.
int statAt(int fd, std::string_view name, struct stat& st) {
  char terminated[256];  // a name has at most 255 bytes
  if (name.size() >= sizeof terminated) return ENAMETOOLONG;
  std::memcpy(terminated, name.data(), name.size());
  terminated[name.size()] = '\0';
  for (;;) {
    if (::fstatat(fd, terminated, &st, AT_SYMLINK_NOFOLLOW) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// A capacity at least `needed`, doubling from `current` so that growth is
// amortised, and starting at `first`.
size_t grownCapacity(size_t current, size_t needed, size_t first) {
  return std::max({needed, current * 2, first});
}

}  // namespace

// Fills a DirectoryListing from the kernel's records, and keeps the listing's
// memory announced to `hold` before it grows.
class DirectoryReader {
 public:
  DirectoryReader(const std::string& directory, size_t maxBytes, size_t perEntry,
                  const HoldBytes& hold)
      : directory_(directory), maxBytes_(maxBytes), perEntry_(perEntry), hold_(hold) {}

  Status collect(DirectoryListing& listing) {
    listing_ = &listing;
    Bytes buffer = Bytes::Uninitialized(kDirectoryRecordBytes);
    for (;;) {
      long n = ::syscall(SYS_getdents64, listing.fd_, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return systemFailure("readdirent", directory_, errno);
      }
      if (n == 0) return Status::Ok();
      Status status = addRecords(buffer.view().substr(0, static_cast<size_t>(n)));
      if (!status.ok()) return status;
    }
  }

 private:
  Status addRecords(std::string_view records) {
    while (records.size() >= kNameOffset) {
      uint16_t length = 0;
      std::memcpy(&length, records.data() + kLengthOffset, sizeof length);
      if (length < kNameOffset || length > records.size()) break;  // never sent by the kernel
      Status status = addEntry(decodeRecord(records.substr(0, length)));
      if (!status.ok()) return status;
      records.remove_prefix(length);
    }
    return Status::Ok();
  }

  Status addEntry(const Record& record) {
    if (record.inode == 0 || record.name == "." || record.name == "..") return Status::Ok();
    bytes_ += record.name.size() + perEntry_;
    if (bytes_ > maxBytes_) return Status::Limit(std::string(outgoingLimitMessage));
    DirectoryListing& l = *listing_;
    DirectoryListing::Entry entry;
    if (!isKnownType(record.type)) {
      struct stat st {};
      if (int err = statAt(l.fd_, record.name, st); err != 0) {
        if (err == ENOENT) return Status::Ok();
        return systemFailure("lstat", entryPath(directory_, record.name), err);
      }
      if (!reserve(0, 0, 1)) return refused();
      entry.kept = static_cast<int32_t>(l.kept_.size());
      l.kept_.push_back(EntryStatus::of(st));
    }
    if (!reserve(record.name.size(), 1, 0)) return refused();
    entry.offset = static_cast<uint32_t>(l.names_.size());
    entry.length = static_cast<uint16_t>(record.name.size());
    entry.type = record.type;
    l.names_.append(record.name);
    l.entries_.push_back(entry);
    return Status::Ok();
  }

  static Status refused() { return Status::Limit("no memory for the listing"); }

  // Makes room for `nameBytes`, `entries` and `kept` more, asking `hold_`
  // for the new total first; false when it refuses.
  [[nodiscard]] bool reserve(size_t nameBytes, size_t entries, size_t kept) {
    DirectoryListing& l = *listing_;
    size_t names = l.names_.capacity();
    size_t index = l.entries_.capacity();
    size_t keptCapacity = l.kept_.capacity();
    if (l.names_.size() + nameBytes > names) {
      names = grownCapacity(names, l.names_.size() + nameBytes, 16 << 10);
    }
    if (l.entries_.size() + entries > index) {
      index = grownCapacity(index, l.entries_.size() + entries, 512);
    }
    if (l.kept_.size() + kept > keptCapacity) {
      keptCapacity = grownCapacity(keptCapacity, l.kept_.size() + kept, 64);
    }
    if (names == l.names_.capacity() && index == l.entries_.capacity() &&
        keptCapacity == l.kept_.capacity()) {
      return true;
    }
    // Old buffers live until their contents are copied into the new ones.
    size_t grown =
        names + index * sizeof(DirectoryListing::Entry) + keptCapacity * sizeof(EntryStatus);
    if (!hold_(grown + l.memoryBytes())) return false;
    l.names_.reserve(names);
    l.entries_.reserve(index);
    l.kept_.reserve(keptCapacity);
    return hold_(grown);
  }

  const std::string& directory_;
  const size_t maxBytes_;
  const size_t perEntry_;
  const HoldBytes& hold_;
  DirectoryListing* listing_ = nullptr;
  size_t bytes_ = 0;  // names plus perEntry per entry
};

EntryStatus EntryStatus::of(const struct stat& st) {
  return {st.st_mode, st.st_uid,  st.st_gid, st.st_nlink, st.st_size,
          st.st_mtim, st.st_ctim, st.st_ino, st.st_dev};
}

struct stat EntryStatus::toStat() const {
  struct stat st {};
  st.st_mode = mode;
  st.st_uid = uid;
  st.st_gid = gid;
  st.st_nlink = nlink;
  st.st_size = size;
  st.st_mtim = mtime;
  st.st_ctim = ctime;
  st.st_ino = ino;
  st.st_dev = dev;
  return st;
}

DirectoryListing::~DirectoryListing() {
  if (fd_ >= 0) closeQuietly(fd_);
}

DirectoryListing::DirectoryListing(DirectoryListing&& other) noexcept
    : fd_(other.fd_),
      names_(std::move(other.names_)),
      entries_(std::move(other.entries_)),
      kept_(std::move(other.kept_)) {
  other.fd_ = -1;
}

DirectoryListing& DirectoryListing::operator=(DirectoryListing&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) closeQuietly(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
    names_ = std::move(other.names_);
    entries_ = std::move(other.entries_);
    kept_ = std::move(other.kept_);
  }
  return *this;
}

int DirectoryListing::status(size_t i, struct stat& st) const {
  const Entry& e = entries_[i];
  if (e.kept >= 0) {
    st = kept_[static_cast<size_t>(e.kept)].toStat();
    return 0;
  }
  return statAt(fd_, name(i), st);
}

std::string_view DirectoryListing::kind(size_t i) const {
  const Entry& e = entries_[i];
  // An entry whose record has no known type has its status kept.
  mode_t mode = e.kept >= 0 ? kept_[static_cast<size_t>(e.kept)].mode : DTTOIF(e.type);
  return fileKind(modeWord(mode));
}

size_t DirectoryListing::memoryBytes() const {
  return names_.capacity() + entries_.capacity() * sizeof(Entry) +
         kept_.capacity() * sizeof(EntryStatus);
}

namespace {

// The records in `records` one by one, each with its length checked.
template <class F>
Status forEachRecord(std::string_view records, F&& visit) {
  while (records.size() >= kNameOffset) {
    uint16_t length = 0;
    std::memcpy(&length, records.data() + kLengthOffset, sizeof length);
    if (length < kNameOffset || length > records.size()) break;  // never sent by the kernel
    if (Status status = visit(decodeRecord(records.substr(0, length))); !status.ok()) {
      return status;
    }
    records.remove_prefix(length);
  }
  return Status::Ok();
}

// Opens the directory at `path` as readDirectory does: anything but a
// directory is refused before it is opened.
Result<int> openListed(const std::string& path) {
  auto st = statFollowing(path);
  if (!st.ok()) return systemFailure("open", path, st.status().sysErrno());
  if (!S_ISDIR(st->st_mode)) return systemFailure("readdirent", path, ENOTDIR);
  auto fd = openDirectory(path);
  if (!fd.ok()) return systemFailure("open", path, fd.status().sysErrno());
  return *fd;
}

// What stops a page that is full; never sent.
Status pageFull() {
  return Status::Limit("page full");
}

}  // namespace

Result<PageEnd> readDirectoryPage(const std::string& path, int64_t start, const PageEntry& add) {
  auto fd = openListed(path);
  if (!fd.ok()) return fd.status();
  struct Closer {
    int fd;
    ~Closer() { closeQuietly(fd); }
  } closer{*fd};
  if (start != 0 && ::lseek(*fd, start, SEEK_SET) < 0) {
    return systemFailure("readdirent", path, errno);
  }
  PageEnd page{start, false};
  auto visit = [&](const Record& record) -> Status {
    if (record.inode != 0 && record.name != "." && record.name != "..") {
      struct stat st {};
      if (int err = statAt(*fd, record.name, st); err != 0) {
        if (!isKnownType(record.type) && err != ENOENT) {
          return systemFailure("lstat", entryPath(path, record.name), err);
        }
      } else if (!add(record.name, st)) {
        return pageFull();
      }
    }
    page.next = record.next;
    return Status::Ok();
  };
  Bytes buffer = Bytes::Uninitialized(kDirectoryRecordBytes);
  for (;;) {
    long n = ::syscall(SYS_getdents64, *fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemFailure("readdirent", path, errno);
    }
    if (n == 0) {
      page.end = true;
      return page;
    }
    Status status = forEachRecord(buffer.view().substr(0, static_cast<size_t>(n)), visit);
    if (status.code() == Status::Code::kLimit) return page;
    if (!status.ok()) return status;
  }
}

std::string entryPath(std::string_view directory, std::string_view name) {
  std::string path;
  path.reserve(directory.size() + 1 + name.size());
  path.append(directory).append("/").append(name);
  return path;
}

Result<DirectoryListing> readDirectory(const std::string& path, size_t maxBytes, size_t perEntry,
                                       const HoldBytes& hold) {
  // Anything but a directory is refused before it is opened: opening a device
  // can have side effects. It gets the reply that reading a regular file as a
  // directory gives. A path swapped for a non-directory since fails in
  // openDirectory, still unopened.
  auto fd = openListed(path);
  if (!fd.ok()) return fd.status();
  DirectoryListing listing;
  listing.fd_ = *fd;
  Status status = DirectoryReader(path, maxBytes, perEntry, hold).collect(listing);
  if (!status.ok()) return status;
  // Unsigned byte order, a proper prefix first: as std::string_view compares.
  const std::string& names = listing.names_;
  std::sort(listing.entries_.begin(), listing.entries_.end(),
            [&names](const DirectoryListing::Entry& a, const DirectoryListing::Entry& b) {
              return std::string_view(names.data() + a.offset, a.length) <
                     std::string_view(names.data() + b.offset, b.length);
            });
  return listing;
}

}  // namespace peekfs
