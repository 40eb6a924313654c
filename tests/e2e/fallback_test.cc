// A new client against a helper that negotiates nothing (the stand-in helper
// answers HELLO as every helper did before extensions): the client asks, sees
// no extension accepted, and speaks the protocol as before.
#include <string>

#include <gtest/gtest.h>

#include "client/lib/client.h"
#include "client/lib/connection.h"
#include "e2e_fixture.h"

namespace peekfs::e2e {
namespace {

TEST(FallbackTest, AClientAgainstAHelperWithoutExtensionsSpeaksAsBefore) {
  auto connection = client::Connection::spawn({kFakeHelper, "plain"});
  ASSERT_TRUE(connection.ok()) << connection.status().message();
  client::Client c(**connection, client::defaultRoute());
  auto hello = c.hello();
  ASSERT_TRUE(hello.ok());
  EXPECT_FALSE(hello->Extensions.has_value());
  EXPECT_TRUE(c.extensions().none());

  auto stat = c.stat("/r");
  ASSERT_TRUE(stat.ok());
  EXPECT_FALSE(stat->Uid.has_value());
  // The calls that need an extension fail locally; nothing is sent for them.
  auto link = c.readlink("/r");
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().kind(), client::Error::Kind::kLocal);
  EXPECT_EQ(link.error().status().sysErrno(), EOPNOTSUPP);
  EXPECT_FALSE(c.listPage("/d", "").ok());
  // A directory reported as huge is still listed with LIST.
  std::string dir = "/d";
  int64_t huge = int64_t{1} << 40;
  auto listed = c.listEach({&dir, 1}, {&huge, 1});
  ASSERT_TRUE(listed[0].ok());
  EXPECT_FALSE(listed[0]->Entries.empty());
  // The session is still in step: the next request gets its own reply.
  EXPECT_TRUE(c.stat("/r").ok());
}

TEST(FallbackTest, LsLongWithoutIdsShowsTheColumnsItHas) {
  CliRun run = runCli({"--via", std::string(kFakeHelper) + " plain", "ls", "-l", "/r"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out.substr(0, 13), "-rw-r--r-- 1 ");  // mode, then the size: no id columns
}

// Links cannot be read here: get -r skips them as it always did; -L needs
// no target and copies what the link points to.
TEST(FallbackTest, GetSkipsLinksItCannotReadAndFollowsThemWithL) {
  const std::string via = std::string(kFakeHelper) + " links";
  ScratchDir local;
  CliRun run = runCli({"--via", via, "get", "-r", "-q", "/r", local.at("copy")});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "peekfs: get: skipping symbolic link /r/l (its target cannot be read)\n");
  EXPECT_EQ(local.names("copy"), std::vector<std::string>{"f"});
  run = runCli({"--via", via, "get", "-r", "-L", "-q", "/r", local.at("followed")});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(readLocalFile(local.at("followed/l")), "data\n");
  EXPECT_EQ(readLocalFile(local.at("followed/f")), "data\n");
}

}  // namespace
}  // namespace peekfs::e2e
