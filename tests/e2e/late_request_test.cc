// A request on storage that hangs fails alone: the client library tells "this
// request is late" (the helper still answers a PING) from "the connection is
// dead" (it does not). The hang is real: a FUSE mount inside the served tree
// whose server is stopped, so the helper's own system call waits.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "client/lib/client.h"
#include "e2e_fixture.h"
#include "support/stoppable_mount.h"

namespace peekfs::e2e {
namespace {

using client::Client;
using client::Error;
using namespace std::chrono_literals;

// Long enough that a request that is not hung never takes it on a loaded
// machine; the hung ones always do, since they wait until the storage resumes.
constexpr auto kTimeout = 4s;

class LateRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.makeDir("ok");
    dir_.writeFile("ok/file", "x");
    dir_.makeDir("inner");
    dir_.writeFile("inner/f", "y");
    dir_.makeDir("hung");
    hung_ = std::make_unique<testing::StoppableMount>(kCli, dir_.at("inner"), dir_.at("hung"));
    if (!hung_->error().empty()) GTEST_SKIP() << hung_->error();
    conn_ = startHelper();
    client_ = std::make_unique<Client>(*conn_, client::defaultRoute(), kTimeout);
  }

  std::future<client::Outcome<statReply>> statLater(const std::string& name) {
    return std::async(std::launch::async,
                      [this, path = dir_.at(name)] { return client_->stat(path); });
  }

  ScratchDir dir_;
  std::unique_ptr<testing::StoppableMount> hung_;
  std::unique_ptr<client::Connection> conn_;
  std::unique_ptr<Client> client_;
};

TEST_F(LateRequestTest, ARequestOnHungStorageFailsAloneAndThePathRecovers) {
  ASSERT_TRUE(client_->hello().ok());
  ASSERT_TRUE(client_->stat(dir_.at("hung/f")).ok());
  hung_->stop();
  auto late = statLater("hung/f");
  // Whether before or after the late one gave up, the rest answers.
  for (int i = 0; i < 20; ++i) {
    auto ok = client_->stat(dir_.at("ok/file"));
    ASSERT_TRUE(ok.ok()) << ok.error().message();
  }
  client::Outcome<statReply> st = late.get();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().isLate()) << st.error().message();
  EXPECT_EQ(st.error().errnoValue(), ETIMEDOUT);
  EXPECT_EQ(st.error().message(), "no reply from the helper within the time-out");
  EXPECT_FALSE(conn_->broken());
  EXPECT_TRUE(client_->stat(dir_.at("ok/file")).ok());

  hung_->resume();
  // The helper's call returns now; its late reply is dropped, and the path answers again.
  auto again = client_->stat(dir_.at("hung/f"));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->Size, 1);
  EXPECT_TRUE(client_->ping().ok());
}

TEST_F(LateRequestTest, LateRequestsHoldTheirSlotsUntilTheirRepliesCome) {
  // A window of two: two hung requests hold it whole.
  ASSERT_TRUE(client_->hello(2).ok());
  hung_->stop();
  auto first = statLater("hung/f");
  auto second = statLater("hung/f");
  EXPECT_TRUE(first.get().error().isLate());
  EXPECT_TRUE(second.get().error().isLate());
  // No slot is free: the next request fails alone instead of making the
  // helper wait for one (which would stop it reading, PINGs included).
  auto refused = client_->stat(dir_.at("ok/file"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().isLate()) << refused.error().message();
  EXPECT_NE(refused.error().message().find("no free request slot"), std::string::npos)
      << refused.error().message();
  EXPECT_TRUE(client_->ping().ok()) << "a PING needs no slot";
  EXPECT_FALSE(conn_->broken());

  hung_->resume();
  // The late replies free the slots as they arrive.
  auto ok = client_->stat(dir_.at("ok/file"));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_TRUE(client_->stat(dir_.at("hung/f")).ok());
}

TEST_F(LateRequestTest, AHelperThatAnswersNoPingIsADeadConnection) {
  ASSERT_TRUE(client_->hello().ok());
  ASSERT_TRUE(peekfs::testing::stopProcess(conn_->pid()));
  auto st = client_->stat(dir_.at("ok/file"));
  ::kill(conn_->pid(), SIGCONT);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().isTransport());
  EXPECT_EQ(st.error().message(), "no reply from the helper in time, not even to a PING");
  EXPECT_TRUE(conn_->broken());
  // Dead for good, even though the helper runs again.
  EXPECT_TRUE(client_->stat(dir_.at("ok/file")).error().isTransport());
}

// The helper's first thread reads, and answers quick requests itself: held
// there by one that hangs, it must not keep the helper from ending with its
// input.
TEST_F(LateRequestTest, TheHelperEndsWithItsInputWhileItsFirstThreadHangs) {
  ASSERT_TRUE(client_->hello().ok());
  hung_->stop();
  // The first request after HELLO, so answered on the thread that read it.
  auto late = client_->stat(dir_.at("hung/f"));
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().isLate()) << late.error().message();
  auto ok = client_->stat(dir_.at("ok/file"));
  EXPECT_TRUE(ok.ok()) << ok.error().message();
  conn_->closeInput();
  // Long past the time it takes, and short of the storage ever resuming.
  Result<client::ExitStatus> exited = conn_->wait(60s);
  ASSERT_TRUE(exited.ok()) << exited.status().message();
  EXPECT_FALSE(exited->signaled);
  EXPECT_EQ(exited->value, 0);
}

// After many replies the library reads with one blocking read per reply: a
// read that waits for a late reply or a stopped helper must still end at the
// time-out, and closing the output must end it at once.
TEST_F(LateRequestTest, BlockingReadsStillEndAtTheTimeOutAndOnClose) {
  ASSERT_TRUE(client_->hello().ok());
  auto warmUp = [&] {
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(client_->stat(dir_.at("ok/file")).ok());
  };
  warmUp();
  hung_->stop();
  auto late = client_->stat(dir_.at("hung/f"));
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().isLate()) << late.error().message();
  EXPECT_FALSE(conn_->broken());
  // Its call returns, so that the helper can be stopped below.
  hung_->resume();
  ASSERT_TRUE(client_->stat(dir_.at("hung/f")).ok());
  warmUp();

  // A stopped helper: the reader waits in read(2) until closeOutput() ends it.
  ASSERT_TRUE(peekfs::testing::stopProcess(conn_->pid()));
  auto start = std::chrono::steady_clock::now();
  auto waiting = statLater("ok/file");
  // Closing may come before or after the reader blocks; either way it ends
  // the read long before the time-out would.
  conn_->closeOutput();
  client::Outcome<statReply> closed = waiting.get();
  ::kill(conn_->pid(), SIGCONT);
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(closed.error().isTransport()) << closed.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kTimeout);
}

// A walk over a tree with one directory on hung storage reports that
// directory, goes on with the rest and ends with status 1, as find does.
TEST(LateWalkTest, AWalkReportsTheHungDirectoryAndGoesOn) {
  ScratchDir dir;
  dir.makeDir("ok");
  dir.writeFile("ok/file", "x");
  dir.makeDir("inner");
  dir.writeFile("inner/f", "y");
  dir.makeDir("hung");
  // The mount point's own attributes stay cached, so listing its parent does
  // not wait; listing the mount point does.
  testing::StoppableMount hung(kCli, dir.at("inner"), dir.at("hung"), 3600);
  if (!hung.error().empty()) GTEST_SKIP() << hung.error();
  struct stat st {};
  ASSERT_EQ(::stat(dir.at("hung").c_str(), &st), 0);
  hung.stop();
  const std::string timeout = std::to_string(kTimeout.count());
  struct Walk {
    std::vector<std::string> args;
    std::string shows;  // what the walk prints of the directory that answers
  };
  for (const Walk& walk :
       {Walk{{"du"}, dir.at("ok") + "\n"}, Walk{{"tree"}, "file\n"}, Walk{{"ls", "-R"}, "file\n"},
        Walk{{"find"}, dir.at("ok/file") + "\n"}}) {
    std::vector<std::string> args = {"--timeout", timeout};
    args.insert(args.end(), walk.args.begin(), walk.args.end());
    args.push_back(dir.path());
    SCOPED_TRACE(quotedWords(args));
    CliRun run = runCli(args);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.out.find(walk.shows), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.err.find("hung"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("no reply from the helper within the time-out"), std::string::npos)
        << run.err;
  }
}

}  // namespace
}  // namespace peekfs::e2e
