// The mode word of OPEN, STAT and LIST replies, shared by the helper and its
// clients.
//
// It is not the raw st_mode but a portable 32-bit word: the nine permission
// bits low, one bit per file kind and special flag high. A regular file sets
// no kind bit.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace peekfs {

namespace modebit {
inline constexpr uint32_t kDirectory = 0x80000000;
inline constexpr uint32_t kSymlink = 0x08000000;
inline constexpr uint32_t kDevice = 0x04000000;
inline constexpr uint32_t kNamedPipe = 0x02000000;
inline constexpr uint32_t kSocket = 0x01000000;
inline constexpr uint32_t kSetuid = 0x00800000;
inline constexpr uint32_t kSetgid = 0x00400000;
inline constexpr uint32_t kCharDevice = 0x00200000;  // always with kDevice
inline constexpr uint32_t kSticky = 0x00100000;
inline constexpr uint32_t kPermissions = 0x000001FF;
// Every kind bit, plus one that is never set; a file is regular when none is set.
inline constexpr uint32_t kKindMask = 0x8F280000;
// That bit, which no helper sends: a client marks with it a file it knows
// only as "other" (neither regular, directory nor link).
inline constexpr uint32_t kOtherKind = 0x00080000;
}  // namespace modebit

// The `type` member of STAT replies and LIST entries.
namespace kindname {
inline constexpr std::string_view kFile = "file";
inline constexpr std::string_view kDirectory = "directory";
inline constexpr std::string_view kSymlink = "symlink";
inline constexpr std::string_view kOther = "other";
}  // namespace kindname

// The mode word of a raw st_mode. Unknown file types set no kind bit.
uint32_t modeWord(mode_t rawMode);

// True when `mode` (a mode word) has no kind bit: a regular file.
inline bool isRegular(uint32_t mode) {
  return (mode & modebit::kKindMask) == 0;
}

// One of the kindname texts: regular first, then directory, then symbolic
// link; every other kind is "other".
std::string_view fileKind(uint32_t mode);

// The kind bits of a mode word whose file is known only by its `type` text
// (a listing of names and kinds): none for "file", the directory or link bit,
// and kOtherKind for anything else. fileKind gives the text back.
uint32_t kindBitsOf(std::string_view type);

// The POSIX st_mode for a mode word: file type, permission bits and the
// set-user-id, set-group-id and sticky bits. The file type is taken from the
// first kind bit set of directory, symbolic link, device (character when the
// character-device bit is set, else block), named pipe, socket; a word with
// no kind bit is a regular file, and a word with only the never-used kind bit
// gets no file type (S_IFMT bits zero).
mode_t toStMode(uint32_t mode);

// The ten characters `ls -l` shows for a mode word, e.g. "drwxr-xr-x":
// a type letter (- d l c b p s, or ? without a known type), then rwx for
// owner, group and others, where set-user-id and set-group-id show as s over
// an executable bit and S over a missing one, and the sticky bit as t or T.
std::string modeString(uint32_t mode);

}  // namespace peekfs
