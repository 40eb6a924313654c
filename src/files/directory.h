// Reading one directory for LIST.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace peekfs {

// The buffer that directory records are read into.
inline constexpr size_t kDirectoryRecordBytes = 32 * 1024;

// Called with the total heap bytes a listing is about to hold, before it
// allocates them; false refuses them, and reading stops.
using HoldBytes = std::function<bool(size_t total)>;

// What LIST needs of an entry's status, held compactly: the type and
// permission bits, size, modification and change times, owner, group, link
// count, inode and device.
struct EntryStatus {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  nlink_t nlink = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};
  ino_t ino = 0;
  dev_t dev = 0;

  static EntryStatus of(const struct stat& st);
  // A status with only the members above filled in.
  struct stat toStat() const;
};

// The entries of one directory, sorted by name in unsigned byte order, held
// compactly (the names back to back, a few bytes of index per entry), with the
// directory still open so that each entry is described relative to it rather
// than by walking its joined path again. The directory is closed when the
// listing is destroyed. Not safe for concurrent use, but its const members
// may run on several threads at once.
class DirectoryListing {
 public:
  DirectoryListing() = default;
  ~DirectoryListing();
  DirectoryListing(DirectoryListing&& other) noexcept;
  DirectoryListing& operator=(DirectoryListing&& other) noexcept;
  DirectoryListing(const DirectoryListing&) = delete;
  DirectoryListing& operator=(const DirectoryListing&) = delete;

  size_t size() const { return entries_.size(); }
  // The bytes of all names together.
  size_t nameBytes() const { return names_.size(); }
  // REQUIRES: i < size().
  std::string_view name(size_t i) const {
    const Entry& e = entries_[i];
    return std::string_view(names_).substr(e.offset, e.length);
  }
  // The status of entry i without following a symbolic link: the one kept
  // while reading, else one taken now relative to the open directory. On
  // failure, the error number (the entry vanished, or the directory may be
  // read but not searched). Only the members of an EntryStatus are filled in
  // a kept status.
  // REQUIRES: i < size().
  int status(size_t i, struct stat& st) const;
  // The kind of entry i (a kindname text), from its directory record, or
  // from the status kept while reading when the record gave no file type;
  // never a status call.
  // REQUIRES: i < size().
  std::string_view kind(size_t i) const;
  // The heap bytes the listing holds (its capacities).
  size_t memoryBytes() const;

 private:
  friend class DirectoryReader;
  friend Result<DirectoryListing> readDirectory(const std::string& path, size_t maxBytes,
                                                size_t perEntry, const HoldBytes& hold);
  struct Entry {
    uint32_t offset = 0;  // into names_
    uint16_t length = 0;  // a name has at most 255 bytes
    uint8_t type = 0;     // the record's file type byte (DT_*)
    int32_t kept = -1;    // index into kept_, or -1
  };
  int fd_ = -1;
  std::string names_;
  std::vector<Entry> entries_;
  std::vector<EntryStatus> kept_;  // the statuses taken while reading
};

// Reads the directory at `path`, without "." and "..". A final symbolic link
// is followed; anything but a directory is refused without being opened.
// Failures (message "<op> <path>: <description>"):
//   open        the path cannot be described or opened;
//   readdirent  the path is not a directory (ENOTDIR), or its records cannot be read;
//   lstat       an entry without a file type cannot be described, for another
//               reason than having vanished (vanished entries are dropped).
// Reading stops with a Limit status as soon as the entries' names plus
// `perEntry` bytes for each pass `maxBytes`: a reply that holds them cannot be
// sent. `hold` is asked for every growth of the listing before it happens;
// when it refuses, reading stops with a Limit status.
// REQUIRES: `path` holds no NUL byte.
Result<DirectoryListing> readDirectory(const std::string& path, size_t maxBytes, size_t perEntry,
                                       const HoldBytes& hold);

// What readDirectoryPage hands on for each entry: its name and status.
// Gives false when the page has no room for it; the entry is then left for
// the next page, and reading stops.
using PageEntry = std::function<bool(std::string_view name, const struct stat& st)>;

// Where a page of a directory ended.
struct PageEnd {
  int64_t next = 0;  // the directory's offset of the first entry not handed on
  bool end = false;  // no entries are left
};

// Reads the directory at `path` from the offset `start` (0, or a `next` that
// an earlier page gave) and hands each entry but "." and ".." to `add`, with
// its status taken without following a symbolic link, until `add` refuses
// one or the directory ends. Entries whose status cannot be taken are left
// out, as LIST leaves them out; so is one without a file type that vanished.
// Holds only a 32 KiB buffer of records. Fails as readDirectory does, and
// with "readdirent" for a `start` the directory refuses.
// REQUIRES: `path` holds no NUL byte.
Result<PageEnd> readDirectoryPage(const std::string& path, int64_t start, const PageEntry& add);

// "<directory>/<name>", joined as they are.
std::string entryPath(std::string_view directory, std::string_view name);

}  // namespace peekfs
