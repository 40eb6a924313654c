/*
 * Pins down the 32-bit mode word and its conversions. modeWord turns a system st_mode into the
 * word and toStMode turns it back, while fileKind and modeString read the word alone. The nine
 * permission bits keep their places, but kinds and special bits move to high positions, so the
 * tables write words as hexadecimal flags combined with octal permissions. Fixed tables check each
 * direction separately, and a loop then checks that the two conversions undo each other.
 */
#include "protocol/mode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace peekfs {
namespace {

TEST(ModeWord, MapsKindsAndSpecialBitsToItsOwnBits) {
  struct Case {
    mode_t raw;
    uint32_t word;
    std::string_view kind;
  };
  // For a directory with 0755 the word is 0x80000000 + 493 = 2147484141. Setuid, setgid and sticky
  // move from 04000, 02000 and 01000 to 0x00800000, 0x00400000 and 0x00100000. A character device
  // carries two bits, a block device just the first.
  const Case cases[] = {
      {S_IFREG | 0644, 420, "file"},
      {S_IFREG | 04755, 0x00800000u | 0755, "file"},
      {S_IFREG | 02711, 0x00400000u | 0711, "file"},
      {S_IFDIR | 0755, 2147484141u, "directory"},
      {S_IFDIR | 01777, 0x80000000u | 0x00100000u | 0777, "directory"},
      {S_IFLNK | 0777, 0x08000000u | 0777, "symlink"},
      {S_IFCHR | 0666, 0x04000000u | 0x00200000u | 0666, "other"},
      {S_IFBLK | 0660, 0x04000000u | 0660, "other"},
      {S_IFIFO | 0600, 0x02000000u | 0600, "other"},
      {S_IFSOCK | 0755, 0x01000000u | 0755, "other"},
      {S_IFREG | 07777, 0x00800000u | 0x00400000u | 0x00100000u | 0777, "file"},
      {0, 0, "file"},  // no known type: no kind bit
  };
  for (const Case& c : cases) {
    uint32_t word = modeWord(c.raw);
    EXPECT_EQ(word, c.word) << std::oct << c.raw;
    EXPECT_EQ(fileKind(word), c.kind) << std::oct << c.raw;
  }
}

// Words with two kind bits show the precedence: directory wins over symlink, and symlink over
// device. Special and permission bits are not kind bits, so a word with only those is still a
// file.
TEST(FileKind, TestsRegularFirstThenDirectoryThenSymlink) {
  EXPECT_EQ(fileKind(0x80000000u | 0x08000000u), "directory");
  EXPECT_EQ(fileKind(0x08000000u | 0x04000000u), "symlink");
  EXPECT_EQ(fileKind(0x00080000u), "other");  // the never-set kind bit is still a kind bit
  EXPECT_EQ(fileKind(0x00800000u | 0x00400000u | 0x00100000u | 0x1FF), "file");
}

TEST(ToStMode, GivesTheFileTypePermissionsAndSpecialBits) {
  struct Case {
    uint32_t word;
    mode_t st;
  };
  const Case cases[] = {
      {0644, S_IFREG | 0644},
      {0x80000000u | 0755, S_IFDIR | 0755},
      {0x08000000u | 0777, S_IFLNK | 0777},
      {0x04000000u | 0x00200000u | 0620, S_IFCHR | 0620},
      {0x04000000u | 0660, S_IFBLK | 0660},
      {0x02000000u | 0600, S_IFIFO | 0600},
      {0x01000000u | 0755, S_IFSOCK | 0755},
      {0x00800000u | 0x00400000u | 0x00100000u | 0777, S_IFREG | 07777},
      {0x80000000u | 0x00100000u | 0777, S_IFDIR | 01777},
      {0x00080000u | 0644, 0644},  // the never-set kind bit alone: no known type
  };
  for (const Case& c : cases) EXPECT_EQ(toStMode(c.word), c.st) << std::hex << c.word;
}

TEST(ToStMode, RoundTripsEveryKindAndSpecialBitWithModeWord) {
  const mode_t types[] = {S_IFREG, S_IFDIR, S_IFLNK, S_IFCHR, S_IFBLK, S_IFIFO, S_IFSOCK};
  for (mode_t type : types) {
    // A step of 0111 raises all three permission digits together and carries into the special bits
    // (0777 + 0111 = 01110), so 57 values per type reach all eight combinations of setuid, setgid
    // and sticky.
    for (mode_t bits = 0; bits <= 07777; bits += 0111) {
      mode_t raw = type | bits;
      EXPECT_EQ(toStMode(modeWord(raw)), raw) << std::oct << raw;
    }
  }
}

TEST(ModeString, ShowsTypeAndPermissionsLikeLs) {
  struct Case {
    uint32_t word;
    std::string_view text;
  };
  // Each special bit replaces one execute position. With all three set on 0654, the owner lacks
  // execute and gets S, the group has it and gets s, and others lack it and get T: "drwSr-sr-T".
  const Case cases[] = {
      {0644, "-rw-r--r--"},
      {0x80000000u | 0755, "drwxr-xr-x"},
      {0x08000000u | 0777, "lrwxrwxrwx"},
      {0x04000000u | 0x00200000u | 0620, "crw--w----"},
      {0x04000000u | 0660, "brw-rw----"},
      {0x02000000u | 0600, "prw-------"},
      {0x01000000u | 0755, "srwxr-xr-x"},
      {0, "----------"},
      // Special bits: lower case over an executable bit, upper case without.
      {0x00800000u | 0755, "-rwsr-xr-x"},
      {0x00800000u | 0644, "-rwSr--r--"},
      {0x00400000u | 0755, "-rwxr-sr-x"},
      {0x00400000u | 0644, "-rw-r-Sr--"},
      {0x80000000u | 0x00100000u | 0777, "drwxrwxrwt"},
      {0x80000000u | 0x00100000u | 0776, "drwxrwxrwT"},
      {0x80000000u | 0x00800000u | 0x00400000u | 0x00100000u | 0654, "drwSr-sr-T"},
      {0x00800000u | 0x00400000u | 0x00100000u | 0777, "-rwsrwsrwt"},
      {0x00080000u | 0644, "?rw-r--r--"},
  };
  for (const Case& c : cases) EXPECT_EQ(modeString(c.word), c.text) << std::hex << c.word;
}

}  // namespace
}  // namespace peekfs
