// A directory read in pages: a helper whose pages hold nothing yet promise
// more must not keep the reader asking for ever, while a few empty pages
// before the entries are read past.
#include "client/mount/paged_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/lib/client.h"
#include "client/lib/connection.h"
#include "mount_fixture.h"

namespace peekfs::mount {
namespace {

// A client of the stand-in helper in `mode`, with "list_pages" negotiated.
class PagedDirTest : public ::testing::Test {
 protected:
  void start(const std::string& mode) {
    auto conn = client::Connection::spawn({mounttest::kFakeHelper, mode});
    ASSERT_TRUE(conn.ok()) << conn.status().message();
    conn_ = std::move(conn).value();
    client_ = std::make_unique<client::Client>(*conn_, routeRequest{});
    client::Outcome<helloReply> hello = client_->hello();
    ASSERT_TRUE(hello.ok()) << hello.error().message();
    ASSERT_TRUE(client_->extensions().has(Extension::kListPages));
  }

  std::unique_ptr<client::Connection> conn_;
  std::unique_ptr<client::Client> client_;
};

TEST_F(PagedDirTest, EndlessEmptyPagesFailTheListingAlone) {
  start("empty-pages");
  PagedDir dir(*client_, "/d");
  client::Outcome<bool> started = dir.start();
  ASSERT_TRUE(started.ok()) << started.error().message();
  client::Outcome<const listEntry*> first = dir.at(0);
  ASSERT_FALSE(first.ok()) << "an endless listing gave an entry";
  EXPECT_FALSE(first.error().isTransport()) << "the connection serves on";
  EXPECT_NE(first.error().message().find("no entries and no end"), std::string::npos)
      << first.error().message();
  EXPECT_TRUE(client_->ping().ok());
}

TEST_F(PagedDirTest, AFewEmptyPagesAreReadPast) {
  start("sparse-pages");
  PagedDir dir(*client_, "/d");
  ASSERT_TRUE(dir.start().ok());
  client::Outcome<const listEntry*> first = dir.at(0);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_NE(*first, nullptr);
  EXPECT_EQ((*first)->Name, "f");
  client::Outcome<const listEntry*> past = dir.at(1);
  ASSERT_TRUE(past.ok()) << past.error().message();
  EXPECT_EQ(*past, nullptr);
}

}  // namespace
}  // namespace peekfs::mount
