// The file metadata record shared by OPEN, STAT and LIST replies: a kind, a
// size, a modification time in nanoseconds and a mode word.
//
// The mode word is not the raw st_mode but a portable 32-bit word: the nine
// permission bits low, one bit per file kind and special flag high.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/messages.h"

namespace peekfs {

namespace modebit {
inline constexpr uint32_t kDirectory = 0x80000000;
inline constexpr uint32_t kSymlink = 0x08000000;
inline constexpr uint32_t kDevice = 0x04000000;
inline constexpr uint32_t kNamedPipe = 0x02000000;
inline constexpr uint32_t kSocket = 0x01000000;
inline constexpr uint32_t kSetuid = 0x00800000;
inline constexpr uint32_t kSetgid = 0x00400000;
inline constexpr uint32_t kCharDevice = 0x00200000;
inline constexpr uint32_t kSticky = 0x00100000;
inline constexpr uint32_t kPermissions = 0x000001FF;
// Every kind bit, plus one that is never set; a file is regular when none is set.
inline constexpr uint32_t kKindMask = 0x8F280000;
}  // namespace modebit

// The mode word of a raw st_mode. Unknown file types set no kind bit.
uint32_t modeWord(mode_t rawMode);

// True when `mode` (a mode word) has no kind bit: a regular file.
inline bool isRegular(uint32_t mode) {
  return (mode & modebit::kKindMask) == 0;
}

// "file", "directory", "symlink" or "other".
std::string_view fileKind(uint32_t mode);

// Seconds * 1e9 + nanoseconds of the modification time, wrapping around on
// overflow; times before 1970 are negative.
int64_t mtimeNs(const struct stat& st);

openReply openRecord(uint64_t handle, const struct stat& st);
statReply statRecord(const struct stat& st);
listEntry entryRecord(std::string name, const struct stat& st);

}  // namespace peekfs
