// A request answered on the reading thread that does not end: the session
// reads on, answers PING and other requests, and ends at the end of input
// without waiting for it.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/io.h"
#include "client/lib/connection.h"
#include "protocol/frame.h"
#include "session/dispatch.h"
#include "session/server.h"

namespace peekfs {
namespace {

constexpr std::string_view kHello =
    R"({"protocol_version":1,"max_in_flight":64,"max_frame_bytes":16777224})";
#define ROUTE R"("environment":"e","target":"docker","container":"c")"
// The node tells the slow STAT from the others.
constexpr std::string_view kSlowStat = R"({"node":"slow",)" ROUTE R"(,"path":"/"})";
constexpr std::string_view kStat = R"({"node":"n",)" ROUTE R"(,"path":"/"})";
constexpr std::string_view kList = R"({"node":"n",)" ROUTE R"(,"paths":["/"]})";

// Holds every kSlowStat until the test opens it.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  // Whether `n` requests wait at the gate (a generous guard against a hang,
  // not a measure of speed).
  bool waitForWaiting(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return waiting_ >= n; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

Gate* gate = nullptr;

Reply slowDispatch(uint8_t op, std::string_view body, RequestContext& context) {
  if (op == opcode::kStat && body == kSlowStat) gate->pass();
  return dispatchRequest(op, body, context);
}

// A Server with slowDispatch on a thread, reached through a socketpair.
class SlowSession {
 public:
  SlowSession() {
    gate = &gate_;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      ADD_FAILURE() << "socketpair failed";
      return;
    }
    out_ = ::fcntl(sv[1], F_DUPFD_CLOEXEC, 3);
    server_ = std::make_unique<Server>(out_, &slowDispatch);
    connection_ = client::Connection::over(sv[0], ::fcntl(sv[0], F_DUPFD_CLOEXEC, 3));
    serving_ = std::thread([this, in = sv[1]] { served_ = server_->Serve(in); });
    auto hello = connection_->call(opcode::kHello, kHello);
    EXPECT_TRUE(hello.ok() && hello->Opcode == opcode::kHelloReply);
  }
  ~SlowSession() {
    gate_.open();
    connection_->closeInput();
    if (serving_.joinable()) serving_.join();
    server_.reset();  // waits for the requests still running
    connection_.reset();
    closeQuietly(out_);
    gate = nullptr;
  }

  client::Connection& connection() { return *connection_; }
  Gate& gate_for_test() { return gate_; }
  // Waits for Serve to return and gives its result.
  Status endServe() {
    serving_.join();
    return served_;
  }

 private:
  Gate gate_;
  int out_ = -1;
  std::unique_ptr<Server> server_;
  std::unique_ptr<client::Connection> connection_;
  std::thread serving_;
  Status served_;
};

Frame awaitReply(client::Connection& c, uint64_t id) {
  auto f = c.await(id);
  EXPECT_TRUE(f.ok()) << id << ": " << f.status().message();
  return f.ok() ? std::move(f).value() : Frame{};
}

TEST(SlowRequestTest, OthersAreAnsweredWhileSlowRequestsRun) {
  SlowSession s;
  client::Connection& c = s.connection();
  // Each slow STAT holds the thread that reads when it comes.
  constexpr int kSlow = 3;
  for (uint64_t id = 10; id < 10 + kSlow; ++id)
    ASSERT_TRUE(c.send(id, opcode::kStat, kSlowStat).ok());
  ASSERT_TRUE(s.gate_for_test().waitForWaiting(kSlow));
  ASSERT_TRUE(c.send(20, opcode::kPing, "").ok());
  ASSERT_TRUE(c.send(21, opcode::kStat, kStat).ok());
  ASSERT_TRUE(c.send(22, opcode::kList, kList).ok());
  EXPECT_EQ(awaitReply(c, 20).Opcode, opcode::kPong);
  EXPECT_EQ(awaitReply(c, 21).Opcode, opcode::kStatReply);
  EXPECT_EQ(awaitReply(c, 22).Opcode, opcode::kListReply);
  s.gate_for_test().open();
  for (uint64_t id = 10; id < 10 + kSlow; ++id)
    EXPECT_EQ(awaitReply(c, id).Opcode, opcode::kStatReply);
  // Exactly one reply each: a PING behind them is the next frame.
  ASSERT_TRUE(c.send(30, opcode::kPing, "").ok());
  auto next = c.receive();
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->RequestID, 30u);
}

TEST(SlowRequestTest, EndOfInputDoesNotWaitForASlowRequest) {
  SlowSession s;
  client::Connection& c = s.connection();
  ASSERT_TRUE(c.send(10, opcode::kStat, kSlowStat).ok());
  ASSERT_TRUE(s.gate_for_test().waitForWaiting(1));
  c.closeInput();
  EXPECT_TRUE(s.endServe().ok());
  s.gate_for_test().open();
  EXPECT_EQ(awaitReply(c, 10).Opcode, opcode::kStatReply);
}

}  // namespace
}  // namespace peekfs
