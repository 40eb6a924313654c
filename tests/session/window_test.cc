// The in-flight window end to end: requests run concurrently up to the
// negotiated window, and a full window stops the reading of input.
#include <unistd.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "client/lib/connection.h"
#include "protocol/endian.h"
#include "protocol/frame.h"
#include "protocol/json.h"
#include "protocol/messages.h"
#include "support/scratch_dir.h"

namespace peekfs {
namespace {

using client::Connection;

constexpr std::string_view kRoute =
    R"("node":"n","environment":"e","target":"docker","container":"c")";

class WindowTest : public ::testing::Test {
 protected:
  std::unique_ptr<Connection> startWithWindow(int window) {
    auto c = Connection::spawn({PEEKFS_HELPER_PATH});
    EXPECT_TRUE(c.ok());
    std::string hello = R"({"protocol_version":1,"max_in_flight":)" + std::to_string(window) +
                        R"(,"max_frame_bytes":16777224})";
    auto reply = (*c)->call(opcode::kHello, hello);
    EXPECT_TRUE(reply.ok());
    EXPECT_EQ(reply->Opcode, opcode::kHelloReply);
    return std::move(c).value();
  }

  uint64_t openHandle(Connection& c, const std::string& path) {
    auto f = c.call(opcode::kOpen, "{" + std::string(kRoute) + R"(,"path":")" + path + "\"}");
    EXPECT_TRUE(f.ok());
    EXPECT_EQ(f->Opcode, opcode::kOpenReply) << f->Payload.view();
    openReply reply;
    EXPECT_TRUE(json::decode(f->Payload.view(), reply).ok());
    return reply.Handle;
  }

  static std::string readBody(uint64_t handle, uint64_t offset, uint32_t length) {
    return "{" + std::string(kRoute) + R"(,"handle":)" + std::to_string(handle) + R"(,"offset":)" +
           std::to_string(offset) + R"(,"length":)" + std::to_string(length) + "}";
  }

  testing::ScratchDir dir_;
};

TEST_F(WindowTest, AWindowOfOneRunsRequestsOneAtATime) {
  std::string big = dir_.writeFile("big", "");
  ASSERT_EQ(truncate(big.c_str(), maxReadLength), 0);
  std::string small = dir_.writeFile("small", "x");
  auto c = startWithWindow(1);
  uint64_t handle = openHandle(*c, big);
  // With one slot the STAT cannot start, and the PING cannot even be read,
  // before the long READ has been answered.
  ASSERT_TRUE(c->send(10, opcode::kRead, readBody(handle, 0, maxReadLength)).ok());
  ASSERT_TRUE(
      c->send(11, opcode::kStat, "{" + std::string(kRoute) + R"(,"path":")" + small + "\"}").ok());
  ASSERT_TRUE(c->send(12, opcode::kPing, "").ok());
  auto first = c->receive();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->RequestID, 10u);
  EXPECT_EQ(first->Opcode, opcode::kReadData);
  EXPECT_EQ(c->await(11)->Opcode, opcode::kStatReply);
  EXPECT_EQ(c->await(12)->Opcode, opcode::kPong);
}

TEST_F(WindowTest, SixtyFourConcurrentReadsEachGetTheirOwnBytes) {
  constexpr uint32_t kChunk = 4099;
  std::string content(64 * kChunk, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 3);
  std::string path = dir_.writeFile("data", content);
  auto c = startWithWindow(64);
  uint64_t handle = openHandle(*c, path);
  for (uint64_t i = 0; i < 64; ++i) {
    ASSERT_TRUE(c->send(1000 + i, opcode::kRead, readBody(handle, i * kChunk, kChunk)).ok());
  }
  for (int n = 0; n < 64; ++n) {
    auto f = c->receive();
    ASSERT_TRUE(f.ok());
    ASSERT_EQ(f->Opcode, opcode::kReadData);
    uint64_t i = f->RequestID - 1000;
    ASSERT_LT(i, 64u);
    ASSERT_EQ(f->Payload.size(), dataHeaderSize + kChunk);
    EXPECT_EQ(getU32BE(f->Payload.data()), kChunk);
    EXPECT_EQ(f->Payload.data()[4], i == 63 ? 1 : 0) << "end flag of read " << i;
    EXPECT_EQ(f->Payload.view().substr(dataHeaderSize),
              std::string_view(content).substr(i * kChunk, kChunk));
  }
}

}  // namespace
}  // namespace peekfs
