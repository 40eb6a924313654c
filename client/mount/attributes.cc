#include "client/mount/attributes.h"

#include <errno.h>

#include <algorithm>

#include "protocol/errors.h"
#include "protocol/mode.h"

namespace peekfs::mount {
namespace {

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

// A 64-bit mix (splitmix64's finaliser): nearby device numbers land far apart.
uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

}  // namespace

bool isDirectoryWord(uint32_t word) {
  return (word & modebit::kDirectory) != 0;
}

mode_t modeFromWord(uint32_t word) {
  mode_t mode = toStMode(word);
  // The kernel needs a file type; a word with none is shown as a regular file.
  if ((mode & S_IFMT) == 0) mode |= S_IFREG;
  return mode;
}

uint64_t shownIno(const RemoteAttr& attr, uint64_t node, const Shown& shown) {
  if (!attr.ino) return node;
  uint64_t ino = *attr.ino;
  if (attr.dev && shown.rootDev && *attr.dev != *shown.rootDev) ino ^= mix(*attr.dev);
  // Some readers skip directory entries numbered 0.
  return ino != 0 ? ino : node;
}

namespace {

constexpr blksize_t kFileBlockSize = 128 * 1024;
constexpr blksize_t kDirectoryBlockSize = 32 * 1024;

}  // namespace

struct stat toStat(const RemoteAttr& attr, uint64_t node, const Shown& shown) {
  struct stat st {};
  st.st_ino = shownIno(attr, node, shown);
  st.st_mode = modeFromWord(attr.mode);
  // Without reported counts, one link each: tools that count subdirectories
  // by the link count of a directory then know that they cannot. A file that
  // is listed has a name, so it is shown with at least one link.
  st.st_nlink = std::max<uint64_t>(attr.nlink.value_or(1), 1);
  st.st_uid = shown.owner.uid.value_or(attr.uid.value_or(shown.owner.mountingUid));
  st.st_gid = shown.owner.gid.value_or(attr.gid.value_or(shown.owner.mountingGid));
  st.st_size = std::max<int64_t>(attr.size, 0);
  // A directory's block size sets the buffer that the C library reads its
  // entries into (at least 32 KiB), and so how many entries the kernel asks
  // for at once. The first such read of a directory takes every entry with
  // its attributes, which the kernel then holds as a node each whether or
  // not the tool looks at them; the smallest buffer keeps that to a few
  // hundred entries, and the kernel asks for the rest with attributes only
  // when the tool looked at the first ones.
  st.st_blksize = S_ISDIR(st.st_mode) ? kDirectoryBlockSize : kFileBlockSize;
  st.st_blocks = (st.st_size + 511) / 512;
  st.st_mtim = toTimespec(attr.mtimeNs);
  st.st_atim = st.st_mtim;
  // Without the remote change time, the modification time: a tool that
  // compares change times (git) then sees every file as changed and reads it.
  st.st_ctim = attr.ctimeNs ? toTimespec(*attr.ctimeNs) : st.st_mtim;
  return st;
}

int errnoOf(const client::Error& error) {
  // A late request fails alone, with the error a timed-out network call gives.
  if (error.isLate()) return ETIMEDOUT;
  if (!error.isServer()) return EIO;
  // EPROTO means the session went wrong, not the file: an I/O error here.
  if (parseErrorName(error.errnoName()) == ErrorName::kEPROTO) return EIO;
  return errnoValue(error.errnoName());
}

bool isUsableName(std::string_view name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace peekfs::mount
