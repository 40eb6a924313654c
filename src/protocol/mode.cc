/*
 * Converts between the raw st_mode of the system and the portable mode word, and renders a word as
 * text. modeWord builds a word from separate kind, special and permission parts; toStMode reverses
 * that, and modeString formats its result instead of reading the word's bits itself. The functions
 * share no state, so calls need no order.
 */
#include "protocol/mode.h"

#include <sys/stat.h>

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
    // Regular files and unknown types both land here, so an unknown type reads back as a regular
    // file.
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

mode_t fileType(uint32_t mode) {
  if (isRegular(mode)) return S_IFREG;
  if (mode & modebit::kDirectory) return S_IFDIR;
  if (mode & modebit::kSymlink) return S_IFLNK;
  // Either device bit is enough to enter, so a word with kCharDevice alone still becomes a
  // character device.
  if (mode & (modebit::kDevice | modebit::kCharDevice)) {
    return (mode & modebit::kCharDevice) ? S_IFCHR : S_IFBLK;
  }
  if (mode & modebit::kNamedPipe) return S_IFIFO;
  if (mode & modebit::kSocket) return S_IFSOCK;
  return 0;
}

char typeLetter(mode_t type) {
  switch (type) {
    case S_IFREG:
      return '-';
    case S_IFDIR:
      return 'd';
    case S_IFLNK:
      return 'l';
    case S_IFCHR:
      return 'c';
    case S_IFBLK:
      return 'b';
    case S_IFIFO:
      return 'p';
    case S_IFSOCK:
      return 's';
    default:
      return '?';
  }
}

// The execute position of one permission triple, with its special bit shown
// as lower case over an executable bit and upper case over a missing one.
char executeLetter(bool executable, bool special, char letter) {
  if (!special) return executable ? 'x' : '-';
  // The arithmetic promotes to int, hence the cast; 's' gives 'S' and 't' gives 'T'.
  return executable ? letter : static_cast<char>(letter - 'a' + 'A');
}

}  // namespace

uint32_t modeWord(mode_t rawMode) {
  // The mask drops the raw type and special bits, which the two helpers re-add at their portable
  // positions: a directory with 01755 gives 0x801001ED.
  return kindBits(rawMode) | specialBits(rawMode) |
         (static_cast<uint32_t>(rawMode) & modebit::kPermissions);
}

std::string_view fileKind(uint32_t mode) {
  if (isRegular(mode)) return kindname::kFile;
  if (mode & modebit::kDirectory) return kindname::kDirectory;
  if (mode & modebit::kSymlink) return kindname::kSymlink;
  return kindname::kOther;
}

uint32_t kindBitsOf(std::string_view type) {
  if (type == kindname::kFile) return 0;
  if (type == kindname::kDirectory) return modebit::kDirectory;
  if (type == kindname::kSymlink) return modebit::kSymlink;
  // Returning 0 here would make isRegular true, and "other" would come back from fileKind as
  // "file".
  return modebit::kOtherKind;
}

mode_t toStMode(uint32_t mode) {
  mode_t st = fileType(mode) | static_cast<mode_t>(mode & modebit::kPermissions);
  if (mode & modebit::kSetuid) st |= S_ISUID;
  if (mode & modebit::kSetgid) st |= S_ISGID;
  if (mode & modebit::kSticky) st |= S_ISVTX;
  return st;
}

std::string modeString(uint32_t mode) {
  mode_t st = toStMode(mode);
  // Starting from dashes means only granted read and write bits need a store. For example,
  // 0x008001A4 (set-user-id, 0644) gives "-rwSr--r--".
  std::string s(10, '-');
  s[0] = typeLetter(st & S_IFMT);
  if (st & S_IRUSR) s[1] = 'r';
  if (st & S_IWUSR) s[2] = 'w';
  s[3] = executeLetter(st & S_IXUSR, st & S_ISUID, 's');
  if (st & S_IRGRP) s[4] = 'r';
  if (st & S_IWGRP) s[5] = 'w';
  s[6] = executeLetter(st & S_IXGRP, st & S_ISGID, 's');
  if (st & S_IROTH) s[7] = 'r';
  if (st & S_IWOTH) s[8] = 'w';
  s[9] = executeLetter(st & S_IXOTH, st & S_ISVTX, 't');
  return s;
}

}  // namespace peekfs
