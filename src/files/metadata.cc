#include "files/metadata.h"

#include <utility>

namespace peekfs {

namespace {

uint32_t kindBits(mode_t rawMode) {
  switch (rawMode & S_IFMT) {
    case S_IFDIR:
      return modebit::kDirectory;
    case S_IFLNK:
      return modebit::kSymlink;
    case S_IFBLK:
      return modebit::kDevice;
    case S_IFCHR:
      return modebit::kDevice | modebit::kCharDevice;
    case S_IFIFO:
      return modebit::kNamedPipe;
    case S_IFSOCK:
      return modebit::kSocket;
    default:
      return 0;
  }
}

uint32_t specialBits(mode_t rawMode) {
  uint32_t bits = 0;
  if (rawMode & S_ISUID) bits |= modebit::kSetuid;
  if (rawMode & S_ISGID) bits |= modebit::kSetgid;
  if (rawMode & S_ISVTX) bits |= modebit::kSticky;
  return bits;
}

}  // namespace

uint32_t modeWord(mode_t rawMode) {
  return kindBits(rawMode) | specialBits(rawMode) |
         (static_cast<uint32_t>(rawMode) & modebit::kPermissions);
}

std::string_view fileKind(uint32_t mode) {
  if (isRegular(mode)) return "file";
  if (mode & modebit::kDirectory) return "directory";
  if (mode & modebit::kSymlink) return "symlink";
  return "other";
}

int64_t mtimeNs(const struct stat& st) {
  // Unsigned arithmetic wraps where signed overflow would be undefined.
  uint64_t ns = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                static_cast<uint64_t>(st.st_mtim.tv_nsec);
  return static_cast<int64_t>(ns);
}

openReply openRecord(uint64_t handle, const struct stat& st) {
  return openReply{handle, modeWord(st.st_mode), mtimeNs(st), static_cast<int64_t>(st.st_size)};
}

statReply statRecord(const struct stat& st) {
  uint32_t mode = modeWord(st.st_mode);
  return statReply{mode, mtimeNs(st), static_cast<int64_t>(st.st_size),
                   std::string(fileKind(mode))};
}

listEntry entryRecord(std::string name, const struct stat& st) {
  uint32_t mode = modeWord(st.st_mode);
  return listEntry{mode, mtimeNs(st), std::move(name), static_cast<int64_t>(st.st_size),
                   std::string(fileKind(mode))};
}

}  // namespace peekfs
