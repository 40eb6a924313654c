// How metadata is shown: mode strings, sizes and times.
#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include "client/cli/format.h"

namespace peekfs::cli {
namespace {

// The type and special bits sit high in the word, away from the 0777 permissions, so set-user-id
// is 0x00800000 here and not the 04000 that octalMode shows.
constexpr uint32_t kDir = 0x80000000, kLink = 0x08000000, kDevice = 0x04000000, kPipe = 0x02000000,
                   kSocket = 0x01000000, kSetUid = 0x00800000, kSetGid = 0x00400000,
                   kChar = 0x00200000, kSticky = 0x00100000;

// A special bit shares the place of an execute bit: lower case if that bit is set, upper case if
// not. With all three on 0654, the owner gets S, the group s and others T, and the octal form
// leads with 4 + 2 + 1 = 7. The type does not appear in the octal form.
TEST(FormatTest, ModeStrings) {
  struct Case {
    uint32_t mode;
    const char* text;
    const char* octal;
  };
  const Case cases[] = {
      {0644, "-rw-r--r--", "0644"},
      {kDir | 0755, "drwxr-xr-x", "0755"},
      {kDir | kSetUid | kSetGid | kSticky | 0654, "drwSr-sr-T", "7654"},
      {kDir | kSetUid | kSetGid | kSticky | 0751, "drwsr-s--t", "7751"},
      {kSetUid | kSetGid | 0640, "-rwSr-S---", "6640"},
      {kLink | 0777, "lrwxrwxrwx", "0777"},
      {kDevice | kChar | 0666, "crw-rw-rw-", "0666"},
      {kDevice | 0660, "brw-rw----", "0660"},
      {kPipe | 0600, "prw-------", "0600"},
      {kSocket | 0777, "srwxrwxrwx", "0777"},
      {0, "----------", "0000"},
      {0xffffffff, "drwsrwsrwt", "7777"},  // every bit: the directory bit wins
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(modeString(c.mode), c.text);
    EXPECT_EQ(octalMode(c.mode), c.octal);
  }
}

TEST(FormatTest, HumanSizes) {
  struct Case {
    uint64_t bytes;
    const char* text;
  };
  // The unit is chosen before rounding: 1048575 is one byte short of a MiB, so it stays in KiB and
  // rounds up to 1024.0.
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {5ull << 30, "5.0 GiB"},
      {UINT64_MAX, "16.0 EiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(humanSize(c.bytes), c.text) << c.bytes;
}

// TZ belongs to the whole process, so each test puts back what it found.
class FormatTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // The text is copied now because setenv may invalidate the pointer from getenv.
    if (tz != nullptr) saved_ = tz;
    // Tells an unset TZ from an empty one, which saved_ alone could not.
    hadTz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::string saved_;
  bool hadTz_ = false;
};

TEST_F(FormatTimeTest, PreciseAndShortForms) {
  struct Case {
    int64_t ns;
    const char* precise;
    const char* brief;
  };
  // For -1500000000 the whole second is -2 and the fraction +500000000, hence 58.5; division
  // towards zero would give second -1 and a negative fraction. The two extremes check that no step
  // overflows.
  const Case cases[] = {
      {0, "1970-01-01 00:00:00.000000000 +0000", "1970-01-01 00:00"},
      {1000000000123456789, "2001-09-09 01:46:40.123456789 +0000", "2001-09-09 01:46"},
      // Before 1970 the fraction still counts forward from the whole second before.
      {-1, "1969-12-31 23:59:59.999999999 +0000", "1969-12-31 23:59"},
      {-1500000000, "1969-12-31 23:59:58.500000000 +0000", "1969-12-31 23:59"},
      {INT64_MIN, "1677-09-21 00:12:43.145224192 +0000", "1677-09-21 00:12"},
      {INT64_MAX, "2262-04-11 23:47:16.854775807 +0000", "2262-04-11 23:47"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatTime(c.ns, true), c.precise) << c.ns;
    EXPECT_EQ(formatTime(c.ns, false), c.brief) << c.ns;
  }
}

}  // namespace
}  // namespace peekfs::cli
