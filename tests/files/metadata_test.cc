/*
 * Checks how file metadata becomes what a STAT reply carries: a mode word, a type name, a size and
 * one nanosecond timestamp. The first test hands stat structures filled in by hand straight to
 * mtimeNs, so the extreme times need no file system that can store them. The others create real
 * files in a scratch directory, send a request body through testing::runStat and compare the
 * decoded record or the error.
 */
#include "files/metadata.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "file_fixture.h"
#include "files/operations.h"

namespace peekfs {
namespace {

TEST(MtimeNs, CombinesSecondsAndNanosecondsAndClampsWhatIsOutOfRange) {
  struct Case {
    time_t sec;
    long nsec;
    int64_t ns;
  };
  // Nanoseconds count forward from the second even before 1970, so {-1, 999999999} is -1000000000
  // + 999999999 = -1. The seconds alone can leave the int64_t range while the sum still fits:
  // -9223372037 s is below INT64_MIN, and adding 145224192 ns gives exactly INT64_MIN.
  const Case cases[] = {
      {0, 0, 0},
      {1, 5, 1000000005},
      {-1, 0, -1000000000},
      {-1, 999999999, -1},
      {9223372036, 854775807, INT64_MAX},
      {9223372036, 854775808, INT64_MAX},  // one nanosecond too late
      {10485849600, 0, INT64_MAX},         // 2302-04-09
      {INT64_MAX, 999999999, INT64_MAX},
      {-9223372037, 145224192, INT64_MIN},  // the earliest that fits
      {-9223372037, 145224191, INT64_MIN},  // one nanosecond too early
      {-9223372037, 999999999, -9223372036000000001},
      {INT64_MIN, 0, INT64_MIN},
  };
  for (const Case& c : cases) {
    struct stat st {};
    st.st_mtim.tv_sec = c.sec;
    st.st_mtim.tv_nsec = c.nsec;
    EXPECT_EQ(mtimeNs(st), c.ns) << c.sec << "." << c.nsec;
  }
}

class StatTest : public ::testing::Test {
 protected:
  std::optional<statReply> stat(const std::string& path) {
    return testing::controlRecord<statReply>(testing::runStat(testing::pathBody(path), handles_),
                                             opcode::kStatReply);
  }
  testing::ScratchDir dir_;
  HandleTable handles_;
};

TEST_F(StatTest, DescribesEachKindOfFileWithoutFollowingTheLink) {
  std::string file = dir_.writeFile("f", "12345", 0644);
  std::string setuid = dir_.writeFile("s", "", 04755);
  std::string sub = dir_.makeDir("d", 0755);
  std::string sticky = dir_.makeDir("t", 01777);
  std::string link = dir_.makeSymlink("l", "f");
  std::string fifo = dir_.makeFifo("p");
  std::string sock = dir_.makeSocket("u");
  struct Case {
    std::string path;
    uint32_t mode;
    std::string_view type;
  };
  // The low nine bits are the permissions, the high bits tell the kind: 420 is 0644, and
  // 2147484141 is 0x80000000 + 0755. Setuid and sticky have high bits of their own, not the 04000
  // and 01000 of st_mode.
  const Case cases[] = {
      {file, 420, "file"},
      {setuid, 0x00800000u | 0755, "file"},
      {sub, 2147484141u, "directory"},
      {sticky, 0x80000000u | 0x00100000u | 0777, "directory"},
      {link, 0x08000000u | 0777, "symlink"},
      {fifo, 0x02000000u | 0644, "other"},
      {"/dev/null", 0x04000000u | 0x00200000u | 0666, "other"},
  };
  for (const Case& c : cases) {
    auto record = stat(c.path);
    ASSERT_TRUE(record) << c.path;
    EXPECT_EQ(record->Mode, c.mode) << c.path;
    EXPECT_EQ(record->Type, c.type) << c.path;
  }
  auto socket = stat(sock);
  ASSERT_TRUE(socket);
  // The mask drops the nine permission bits, so the test does not depend on those the socket was
  // created with.
  EXPECT_EQ(socket->Mode & 0xFFFFFE00u, 0x01000000u);
  EXPECT_EQ(socket->Type, "other");
  EXPECT_EQ(stat(file).value().Size, 5);
  EXPECT_EQ(stat(link).value().Size, 1);  // the length of the link's text
}

TEST_F(StatTest, ReportsTheModificationTimeInNanosecondsAlsoBefore1970) {
  std::string file = dir_.writeFile("old", "");
  // The first element is the access time, which UTIME_OMIT leaves alone; the second is the
  // modification time.
  const struct timespec times[] = {{0, UTIME_OMIT}, {-86400, 250}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  auto record = stat(file);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->MtimeNs, -86400LL * 1000000000 + 250);

  const struct timespec recent[] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), recent, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(stat(file).value().MtimeNs, 1700000000123456789LL);
}

TEST_F(StatTest, ClassifiesFailuresWithTheLstatOperation) {
  std::string file = dir_.writeFile("f", "x");
  std::string loop = dir_.makeSymlink("loop", "loop");
  struct Case {
    std::string path;
    std::string_view errnoName;
    std::string description;
  };
  // The loop stands in the middle of its path because lstat on the link itself would succeed. The
  // overlong name has no errno name of its own in the reply: it is sent as EIO, and the text tells
  // the cause.
  const Case cases[] = {
      {dir_.at("missing"), "ENOENT", "no such file or directory"},
      {file + "/below", "ENOTDIR", "not a directory"},
      {loop + "/x", "ELOOP", "too many levels of symbolic links"},
      {"/" + std::string(5000, 'a'), "EIO", "file name too long"},
  };
  for (const Case& c : cases) {
    testing::expectError(testing::runStat(testing::pathBody(c.path), handles_), c.errnoName,
                         "lstat " + c.path + ": " + c.description);
  }
}

}  // namespace
}  // namespace peekfs
