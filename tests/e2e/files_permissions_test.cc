// Permission failures of the file operations, seen through the real helper.
// Root passes every permission check, so when the tests run as root the
// helper runs as nobody (65534) instead.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/lib/client.h"
#include "client/lib/connection.h"
#include "e2e_fixture.h"

namespace peekfs::e2e {
namespace {

constexpr uid_t kNobody = 65534;

class FilePermissionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);  // reachable by the helper's user
    client::SpawnOptions options;
    if (::geteuid() == 0) {
      options.uid = kNobody;
      options.gid = kNobody;
    }
    auto conn = client::Connection::spawn({kHelper}, options);
    ASSERT_TRUE(conn.ok()) << conn.status().message();
    conn_ = std::move(*conn);
    client_ = std::make_unique<client::Client>(*conn_, client::defaultRoute());
    auto hello = client_->hello();
    ASSERT_TRUE(hello.ok()) << hello.error().message();
  }

  // Without root, the scratch directory can only be removed when searchable again.
  void TearDown() override {
    for (const char* name : {"closed", "hidden"}) ::chmod(dir_.at(name).c_str(), 0755);
  }

  template <class T>
  static void expectRefused(const client::Outcome<T>& outcome, std::string_view message) {
    ASSERT_FALSE(outcome.ok()) << message;
    EXPECT_TRUE(outcome.error().isServer()) << outcome.error().message();
    EXPECT_EQ(outcome.error().errnoName(), "EACCES");
    EXPECT_EQ(outcome.error().message(), message);
  }

  ScratchDir dir_;
  std::unique_ptr<client::Connection> conn_;
  std::unique_ptr<client::Client> client_;
};

TEST_F(FilePermissionsTest, OpenOfAnUnreadableFileIsPermissionDenied) {
  std::string file = dir_.writeFile("secret", "x", 0);
  expectRefused(client_->open(file), "open " + file + ": permission denied");
  // Its status needs no read permission.
  auto st = client_->stat(file);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->Mode, 0u);
}

TEST_F(FilePermissionsTest, ListOfAReadableButUnsearchableDirectoryHasNoEntries) {
  std::string dir = dir_.makeDir("closed");
  dir_.writeFile("closed/a", "1");
  dir_.writeFile("closed/b", "2");
  ASSERT_EQ(::chmod(dir.c_str(), 0644), 0);  // read, no search
  std::string paths[] = {dir};
  auto listed = client_->list(paths);
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Path, dir);
  EXPECT_TRUE((*listed)[0].Entries.empty());

  expectRefused(client_->stat(dir + "/a"), "lstat " + dir + "/a: permission denied");
}

TEST_F(FilePermissionsTest, ListOfAnUnreadableDirectoryFailsAtTheOpen) {
  std::string dir = dir_.makeDir("hidden", 0711);
  std::string paths[] = {dir_.path(), dir};
  expectRefused(client_->list(paths), "open " + dir + ": permission denied");
}

}  // namespace
}  // namespace peekfs::e2e
