#include "client/mount/attributes.h"

#include <errno.h>

#include <algorithm>

namespace peekfs::mount {
namespace {

// The helper's mode word: nine permission bits plus one bit per kind and flag.
constexpr uint32_t kDirectory = 0x80000000;
constexpr uint32_t kSymlink = 0x08000000;
constexpr uint32_t kDevice = 0x04000000;
constexpr uint32_t kNamedPipe = 0x02000000;
constexpr uint32_t kSocket = 0x01000000;
constexpr uint32_t kSetUid = 0x00800000;
constexpr uint32_t kSetGid = 0x00400000;
constexpr uint32_t kCharDevice = 0x00200000;
constexpr uint32_t kSticky = 0x00100000;
constexpr uint32_t kPermissions = 0777;

// Unix time of an mtime_ns, rounded towards the past for times before 1970.
struct timespec toTimespec(int64_t ns) {
  int64_t sec = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    --sec;
  }
  return {static_cast<time_t>(sec), static_cast<long>(rem)};
}

}  // namespace

bool isDirectoryWord(uint32_t word) {
  return (word & kDirectory) != 0;
}

mode_t modeFromWord(uint32_t word) {
  mode_t type = S_IFREG;
  if (word & kDirectory) {
    type = S_IFDIR;
  } else if (word & kSymlink) {
    type = S_IFLNK;
  } else if (word & kDevice) {
    type = (word & kCharDevice) ? S_IFCHR : S_IFBLK;
  } else if (word & kNamedPipe) {
    type = S_IFIFO;
  } else if (word & kSocket) {
    type = S_IFSOCK;
  }
  mode_t mode = type | (word & kPermissions);
  if (word & kSetUid) mode |= S_ISUID;
  if (word & kSetGid) mode |= S_ISGID;
  if (word & kSticky) mode |= S_ISVTX;
  return mode;
}

struct stat toStat(const RemoteAttr& attr, uint64_t ino, Owner owner) {
  struct stat st {};
  st.st_ino = ino;
  st.st_mode = modeFromWord(attr.mode);
  // One link each: tools that count subdirectories by the link count of a
  // directory then know that they cannot.
  st.st_nlink = 1;
  st.st_uid = owner.uid;
  st.st_gid = owner.gid;
  st.st_size = std::max<int64_t>(attr.size, 0);
  st.st_blksize = 128 * 1024;
  st.st_blocks = (st.st_size + 511) / 512;
  st.st_mtim = toTimespec(attr.mtimeNs);
  st.st_atim = st.st_mtim;
  st.st_ctim = st.st_mtim;
  return st;
}

int errnoOf(const client::Error& error) {
  if (!error.isServer()) return EIO;
  struct Name {
    std::string_view name;
    int value;
  };
  static constexpr Name kNames[] = {{"ENOENT", ENOENT}, {"EACCES", EACCES}, {"ENOTDIR", ENOTDIR},
                                    {"EISDIR", EISDIR}, {"ELOOP", ELOOP},   {"ESTALE", ESTALE},
                                    {"EIO", EIO}};
  for (const Name& n : kNames) {
    if (n.name == error.errnoName()) return n.value;
  }
  return EIO;  // EPROTO and names we do not know
}

bool isUsableName(std::string_view name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace peekfs::mount
