// Storage that hangs inside the served tree (a second FUSE mount whose server
// is stopped): requests that reach it fail alone once late, every other path
// keeps answering, the hung path answers again once its storage does, and
// only a helper that answers no PING ends the mount.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <vector>

#include "mount_fixture.h"
#include "support/stoppable_mount.h"

namespace peekfs::mounttest {
namespace {

// Long enough that a request that is not hung never takes it on a loaded
// machine; the hung ones always do, since they wait until the storage resumes.
const std::vector<std::string> kTimeout = {"--timeout", "4"};
// Hung requests at once: more than the twelve threads the mount once had.
constexpr int kHung = 16;

int statError(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

// The error of opening `path` and reading it, 0 when both work. An open
// always asks the mount, whatever it has cached.
int readError(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char c;
  int err = ::read(fd, &c, 1) < 0 ? errno : 0;
  ::close(fd);
  return err;
}

std::string content(const std::string& path) {
  return sh("cat " + quoted(path)).out;
}

class HungStorageTest : public MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    if (IsSkipped()) return;
    src_.writeFile("ok", "x");
    src_.makeDir("deep");
    src_.makeDir("deep/hung");
    inner_.writeFile("f", "y");
    inner_.writeFile("g", "z");
    for (int i = 0; i < kHung; ++i) inner_.makeDir("d" + std::to_string(i));
    hung_ = std::make_unique<testing::StoppableMount>(kCli, inner_.path(), src_.at("deep/hung"));
    if (!hung_->error().empty()) GTEST_SKIP() << hung_->error();
  }
  void TearDown() override {
    MountTest::TearDown();
    hung_.reset();
  }

  ScratchDir inner_;
  std::unique_ptr<testing::StoppableMount> hung_;
};

TEST_F(HungStorageTest, LateRequestsFailAloneAndThePathRecovers) {
  // Names stay known for the test's length, so that each access below needs
  // exactly the request it is about; nothing is listed ahead.
  mount({"-o", "cache_timeout=600,no_list_ahead"}, kTimeout);
  ASSERT_EQ(content(mnt("deep/hung/f")), "y");
  // The kernel looks up names in one directory one at a time: hung lookups
  // that wait together need a directory each.
  for (int i = 0; i < kHung; ++i) ASSERT_EQ(statError(mnt("deep/hung/d" + std::to_string(i))), 0);
  pid_t helper = helperPid();
  ASSERT_GT(helper, 0);
  hung_->stop();
  std::vector<std::future<int>> late;
  for (int i = 0; i < kHung; ++i) {
    late.push_back(
        std::async(std::launch::async, statError, mnt("deep/hung/d" + std::to_string(i) + "/n")));
  }
  // Whether before or after they gave up, the rest answers.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(content(mnt("ok")), "x");
    EXPECT_EQ(statError(mnt("deep/hung/f")), 0) << "known, so not asked for";
  }
  for (auto& l : late) EXPECT_EQ(l.get(), ETIMEDOUT);

  hung_->resume();
  EXPECT_EQ(content(mnt("deep/hung/g")), "z");
  EXPECT_EQ(content(mnt("ok")), "x");
  EXPECT_EQ(programErrors(), "");

  Shell un = sh("fusermount3 -u " + quoted(mnt()) + " 2>&1");
  EXPECT_EQ(un.status, 0) << un.out;
  EXPECT_EQ(waitForExit(), 0);
  EXPECT_FALSE(testing::processRuns(helper)) << "the helper outlived the mount";
}

TEST_F(HungStorageTest, AHelperThatAnswersNoPingEndsTheMount) {
  mount({}, kTimeout);
  ASSERT_EQ(content(mnt("ok")), "x");
  pid_t helper = helperPid();
  ASSERT_GT(helper, 0);
  ASSERT_TRUE(testing::stopProcess(helper));
  int err = readError(mnt("ok"));
  ::kill(helper, SIGCONT);
  EXPECT_EQ(err, EIO);
  EXPECT_EQ(readError(mnt("ok")), EIO) << "dead for good";
  EXPECT_NE(programErrors().find("not even to a PING"), std::string::npos) << programErrors();

  Shell un = sh("fusermount3 -u " + quoted(mnt()) + " 2>&1");
  EXPECT_EQ(un.status, 0) << un.out;
  EXPECT_EQ(waitForExit(), 1);
  EXPECT_FALSE(testing::processRuns(helper)) << "the helper outlived the mount";
}

}  // namespace
}  // namespace peekfs::mounttest
