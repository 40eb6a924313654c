// The helper process end to end over real pipes: HELLO, the gate, PING,
// request ids, exit statuses and the broken-pipe signal.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/lib/connection.h"
#include "protocol/endian.h"
#include "protocol/frame.h"
#include "support/scratch_dir.h"

namespace peekfs {
namespace {

using client::Connection;
using client::ExitStatus;

constexpr const char* kHelper = PEEKFS_HELPER_PATH;
constexpr std::string_view kHello =
    R"({"protocol_version":1,"max_in_flight":64,"max_frame_bytes":16777224})";

std::unique_ptr<Connection> start(std::vector<std::string> argv = {kHelper}) {
  auto c = Connection::spawn(argv);
  EXPECT_TRUE(c.ok()) << c.status().message();
  return std::move(c).value();
}

// Runs the helper through the shell with a redirection or trap in front.
std::unique_ptr<Connection> startVia(const std::string& shellPrefix) {
  return start({"/bin/sh", "-c", shellPrefix + " exec \"$0\"", kHelper});
}

std::string errorBody(std::string_view errnoName, std::string_view message) {
  return "{\"errno\":\"" + std::string(errnoName) + "\",\"message\":\"" + std::string(message) +
         "\"}";
}

Frame expectReply(Connection& c, uint64_t id, uint8_t op, std::string_view json) {
  EXPECT_TRUE(c.send(id, op, json).ok());
  auto f = c.await(id);
  EXPECT_TRUE(f.ok()) << f.status().message();
  return f.ok() ? std::move(f).value() : Frame{};
}

void expectExit(Connection& c, ExitStatus want) {
  auto st = c.wait();
  ASSERT_TRUE(st.ok()) << st.status().message();
  EXPECT_EQ(st->signaled, want.signaled);
  EXPECT_EQ(st->value, want.value);
}

TEST(SessionTest, PingIsAnsweredBeforeHelloAndPongIsIgnored) {
  auto c = start();
  ASSERT_TRUE(c->send(9, opcode::kPong, "").ok());
  ASSERT_TRUE(c->send(0, opcode::kPing, "anything at all").ok());
  ASSERT_TRUE(c->send(UINT64_MAX, opcode::kPing, "").ok());
  ASSERT_TRUE(c->send(UINT64_MAX, opcode::kPing, "").ok());
  for (uint64_t id : {uint64_t{0}, UINT64_MAX, UINT64_MAX}) {
    auto f = c->receive();
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->RequestID, id);
    EXPECT_EQ(f->Opcode, opcode::kPong);
    EXPECT_TRUE(f->Payload.empty());
  }
  c->closeInput();
  EXPECT_EQ(c->receive().status().code(), Status::Code::kEndOfInput);  // nothing for the PONG
  expectExit(*c, {false, 0});
}

TEST(SessionTest, RequestsBeforeHelloAreRefused) {
  auto c = start();
  for (uint8_t op : {opcode::kOpen, opcode::kStat, uint8_t{0}, uint8_t{200}}) {
    Frame f = expectReply(*c, op, op, "{}");
    EXPECT_EQ(f.Opcode, opcode::kError);
    EXPECT_EQ(f.Payload.view(), errorBody("EACCES", "HELLO is required before requests"));
  }
}

TEST(SessionTest, HelloNegotiation) {
  struct Step {
    std::string_view body;
    uint8_t op;
    std::string_view reply;
  };
  const Step steps[] = {
      {R"({"protocol_version":2,"max_in_flight":4,"max_frame_bytes":4})", opcode::kError,
       R"({"errno":"EIO","message":"invalid HELLO negotiation values"})"},
      {"{}", opcode::kError, R"({"errno":"EIO","message":"invalid HELLO negotiation values"})"},
      {R"({"protocol_version":1,"max_in_flight":0,"max_frame_bytes":4})", opcode::kError,
       R"({"errno":"EIO","message":"invalid HELLO negotiation values"})"},
      {"{", opcode::kError, R"({"errno":"EIO","message":"unexpected end of JSON input"})"},
      {R"({"protocol_version":1} x)", opcode::kError,
       R"({"errno":"EIO","message":"invalid character 'x' after top-level value"})"},
      // A failed HELLO leaves the session waiting for one: this one succeeds.
      {R"({"Protocol_Version":1,"max_in_flight":1000,"max_frame_bytes":100000000})",
       opcode::kHelloReply,
       R"({"max_frame_bytes":16777224,"max_in_flight":64,"protocol_version":1})"},
      {kHello, opcode::kError, R"({"errno":"EPROTO","message":"HELLO was already completed"})"},
  };
  auto c = start();
  uint64_t id = 100;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.body);
    Frame f = expectReply(*c, ++id, opcode::kHello, step.body);
    EXPECT_EQ(f.Opcode, step.op);
    EXPECT_EQ(f.Payload.view(), step.reply);
  }
}

TEST(SessionTest, ReportedFrameSizeChangesNoLimit) {
  auto c = start();
  Frame hello = expectReply(*c, 1, opcode::kHello,
                            R"({"protocol_version":1,"max_in_flight":2,"max_frame_bytes":1})");
  EXPECT_EQ(hello.Payload.view(),
            R"({"max_frame_bytes":1,"max_in_flight":2,"protocol_version":1})");
  Frame pong = expectReply(*c, 2, opcode::kPing, std::string(maxFramePayload, 'p'));
  EXPECT_EQ(pong.Opcode, opcode::kPong);
}

TEST(SessionTest, UnknownOpcodesAfterHelloAreUnsupported) {
  auto c = start();
  expectReply(*c, 1, opcode::kHello, kHello);
  for (int op : {0, 2, 4, 6, 8, 10, 12, 13, 16, 255}) {
    SCOPED_TRACE(op);
    Frame f = expectReply(*c, 1000 + op, static_cast<uint8_t>(op), "{}");
    EXPECT_EQ(f.Opcode, opcode::kError);
    EXPECT_EQ(f.Payload.view(), errorBody("EIO", "unsupported opcode"));
  }
}

TEST(SessionTest, ManyRequestsInFlightAreAllAnsweredOnce) {
  auto c = start();
  expectReply(*c, 1, opcode::kHello, kHello);
  constexpr int kRequests = 500;
  for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(c->send(7, 99, "").ok());  // same id on purpose
  for (int i = 0; i < kRequests; ++i) {
    auto f = c->receive();
    ASSERT_TRUE(f.ok()) << i;
    EXPECT_EQ(f->RequestID, 7u);
  }
  c->closeInput();
  EXPECT_EQ(c->receive().status().code(), Status::Code::kEndOfInput);
  expectExit(*c, {false, 0});
}

TEST(SessionTest, ExitStatusTellsCleanEndFromFailure) {
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    bool closeInput;
    int status;
  };
  std::vector<uint8_t> oversize(frameHeaderSize);
  putU32BE(oversize.data(), maxFramePayload + 1);
  std::vector<uint8_t> ping(frameHeaderSize);
  ping[12] = opcode::kPing;
  const Case cases[] = {
      {"clean end at a frame boundary", ping, true, 0},
      {"input ends inside a header", {0, 0, 0, 0, 0}, true, 1},
      // The helper must not wait for the payload: the input stays open.
      {"oversize frame", oversize, false, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = start();
    ASSERT_TRUE(c->sendRaw(tc.input).ok());
    if (tc.closeInput) c->closeInput();
    expectExit(*c, {false, tc.status});
  }
}

TEST(SessionTest, CleanEndDoesNotWaitForRunningRequests) {
  auto c = start();
  expectReply(*c, 1, opcode::kHello, kHello);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(c->send(i, 99, "").ok());
  c->closeInput();
  expectExit(*c, {false, 0});
}

TEST(SessionTest, BrokenReplyPipeKillsByTheSignal) {
  for (const char* prefix : {"", "trap '' PIPE;"}) {
    SCOPED_TRACE(prefix);
    auto c = startVia(prefix);
    expectReply(*c, 1, opcode::kPing, "");
    c->closeOutput();
    ASSERT_TRUE(c->send(2, opcode::kPing, "").ok());
    expectExit(*c, {true, SIGPIPE});
  }
}

TEST(SessionTest, FailedReplyWriteEndsTheSessionWithStatusOne) {
  auto c = startVia("exec >/dev/full;");
  ASSERT_TRUE(c->send(1, opcode::kPing, "").ok());
  // The input is still open: the failed write itself must end the session.
  expectExit(*c, {false, 1});
}

TEST(SessionTest, ClosedStandardDescriptorsAreReplacedByDevNull) {
  auto closedOut = startVia("exec >&- 2>&-;");
  ASSERT_TRUE(closedOut->send(1, opcode::kPing, "").ok());
  closedOut->closeInput();
  expectExit(*closedOut, {false, 0});

  auto closedIn = startVia("exec <&-;");
  expectExit(*closedIn, {false, 0});
}

}  // namespace
}  // namespace peekfs

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PEEKFS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PEEKFS_SANITIZED 1
#endif
#endif

namespace peekfs {
namespace {

TEST(SessionTest, AFailedAllocationIsAnsweredAndTheSessionGoesOn) {
#ifdef PEEKFS_SANITIZED
  GTEST_SKIP() << "sanitizers cannot run under an address-space limit";
#else
  testing::ScratchDir dir;
  std::string file = dir.writeFile("data", "0123456789abcdef");
  const std::string route = R"("node":"n","environment":"e","target":"docker","container":"c")";
  // 24 MB of address space: the program, a thread or two, but no 16 MiB READ.
  auto c = startVia("ulimit -v 24000;");
  expectReply(*c, 1, opcode::kHello, kHello);
  Frame opened = expectReply(*c, 2, opcode::kOpen, "{" + route + R"(,"path":")" + file + "\"}");
  ASSERT_EQ(opened.Opcode, opcode::kOpenReply) << opened.Payload.view();

  const std::string readPrefix = "{" + route + R"(,"handle":1,"offset":0,"length":)";
  Frame big = expectReply(*c, 3, opcode::kRead, readPrefix + "16777216}");
  EXPECT_EQ(big.Opcode, opcode::kError);
  EXPECT_EQ(big.Payload.view(), errorBody("EIO", "out of memory"));
  Frame small = expectReply(*c, 4, opcode::kRead, readPrefix + "10}");
  ASSERT_EQ(small.Opcode, opcode::kReadData);
  EXPECT_EQ(small.Payload.view().substr(dataHeaderSize), "0123456789");
  c->closeInput();
  expectExit(*c, {false, 0});
#endif
}

}  // namespace
}  // namespace peekfs
