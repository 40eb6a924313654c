#include "files/directory.h"

#include <dirent.h>
#include <errno.h>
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

namespace peekfs {
namespace {

constexpr size_t kRecordBufferSize = 32 * 1024;

// The kernel's directory record: u64 inode, s64 offset, u16 record length,
// u8 file type, then the NUL-terminated name.
constexpr size_t kInodeOffset = 0;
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
  uint8_t type = 0;
  std::string_view name;
};

// REQUIRES: `bytes` holds at least kNameOffset bytes.
Record decodeRecord(std::string_view bytes) {
  Record record;
  std::memcpy(&record.inode, bytes.data() + kInodeOffset, sizeof record.inode);
  record.type = static_cast<uint8_t>(bytes[kTypeOffset]);
  std::string_view name = bytes.substr(kNameOffset);
  record.name = name.substr(0, name.find('\0'));
  return record;
}

// The entries read so far, and how far they may grow.
struct Collected {
  std::vector<DirectoryEntry> entries;
  size_t bytes = 0;  // names plus perEntry per entry
  size_t maxBytes = 0;
  size_t perEntry = 0;
};

Status addEntry(const Record& record, const std::string& directory, Collected& collected) {
  if (record.inode == 0 || record.name == "." || record.name == "..") return Status::Ok();
  collected.bytes += record.name.size() + collected.perEntry;
  if (collected.bytes > collected.maxBytes) return Status::Limit(std::string(outgoingLimitMessage));
  std::vector<DirectoryEntry>& entries = collected.entries;
  DirectoryEntry entry{std::string(record.name), std::nullopt};
  if (!isKnownType(record.type)) {
    std::string path = entryPath(directory, entry.name);
    auto status = statPath(path);
    if (!status.ok()) {
      int err = status.status().sysErrno();
      return err == ENOENT ? Status::Ok() : systemFailure("lstat", path, err);
    }
    entry.status = *status;
  }
  entries.push_back(std::move(entry));
  return Status::Ok();
}

Status addRecords(std::string_view records, const std::string& directory, Collected& entries) {
  while (records.size() >= kNameOffset) {
    uint16_t length = 0;
    std::memcpy(&length, records.data() + kLengthOffset, sizeof length);
    if (length < kNameOffset || length > records.size()) break;  // never sent by the kernel
    Status status = addEntry(decodeRecord(records.substr(0, length)), directory, entries);
    if (!status.ok()) return status;
    records.remove_prefix(length);
  }
  return Status::Ok();
}

Status collectEntries(int fd, const std::string& directory, Collected& entries) {
  Bytes buffer = Bytes::Uninitialized(kRecordBufferSize);
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemFailure("readdirent", directory, errno);
    }
    if (n == 0) return Status::Ok();
    Status status = addRecords(buffer.view().substr(0, static_cast<size_t>(n)), directory, entries);
    if (!status.ok()) return status;
  }
}

}  // namespace

std::string entryPath(const std::string& directory, const std::string& name) {
  std::string path;
  path.reserve(directory.size() + 1 + name.size());
  path.append(directory).append("/").append(name);
  return path;
}

Result<std::vector<DirectoryEntry>> readDirectory(const std::string& path, size_t maxBytes,
                                                  size_t perEntry) {
  // Anything but a directory is refused before it is opened: opening a device
  // can have side effects. It gets the reply that reading a regular file as a
  // directory gives.
  auto st = statFollowing(path);
  if (!st.ok()) return systemFailure("open", path, st.status().sysErrno());
  if (!S_ISDIR(st->st_mode)) return systemFailure("readdirent", path, ENOTDIR);
  // A path swapped for a non-directory since fails here, still unopened.
  auto fd = openDirectory(path);
  if (!fd.ok()) return systemFailure("open", path, fd.status().sysErrno());
  Collected collected;
  collected.maxBytes = maxBytes;
  collected.perEntry = perEntry;
  Status status = collectEntries(*fd, path, collected);
  closeQuietly(*fd);
  if (!status.ok()) return status;
  std::vector<DirectoryEntry> entries = std::move(collected.entries);
  // std::string compares its chars as unsigned bytes, a proper prefix first.
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace peekfs
