// Frames over real pipes: layout, limits, end-of-input rules and the
// two-write shape of data replies.
#include "protocol/frame.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/io.h"
#include "protocol/endian.h"

namespace peekfs {
namespace {

// A test hands r to an InputStream declared after the Pipe, so the stream is gone before this
// destructor closes w.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    closeQuietly(w);
    // r is owned by the InputStream of each test
  }
  // Gives the reader its end of input. The -1 keeps the destructor from closing the same number
  // again, which may belong to another descriptor by then.
  void closeWrite() {
    closeQuietly(w);
    w = -1;
  }
};

// The length is whatever the caller claims, so a test can announce bytes that never follow. The
// fields fill 4 + 8 + 1 = 13 bytes.
std::vector<uint8_t> header(uint32_t length, uint64_t id, uint8_t op) {
  std::vector<uint8_t> h(frameHeaderSize);
  putU32BE(h.data(), length);
  putU64BE(h.data() + 4, id);
  h[12] = op;
  return h;
}

// A failed ASSERT returns from this helper alone; the calling test runs on.
void writeBytes(int fd, const std::vector<uint8_t>& bytes) {
  ASSERT_TRUE(writeAll(fd, bytes).ok());
}

TEST(FrameTest, RoundTripsPayloadsOfEverySize) {
  for (size_t size :
       {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{200001}, maxFramePayload}) {
    SCOPED_TRACE(size);
    Pipe p;
    InputStream in(p.r);
    BufferedInput reader(in);
    std::string payload(size, '\0');
    // The bytes run 3, 10, 17 and so on, wrapping at 256, so lost or shifted bytes show up.
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 7 + 3);
    // The larger payloads do not fit into a pipe of the usual 65536 bytes, so the write would
    // block for ever unless the frame is read at the same time.
    std::thread writer([&] {
      ASSERT_TRUE(writeControl(p.w, 0xFFFFFFFFFFFFFFFFull, opcode::kOpenReply, payload).ok());
      p.closeWrite();
    });
    Result<Frame> f = readFrame(reader);
    // Joined before the first ASSERT, since an early return with a joinable thread would terminate
    // the program.
    writer.join();
    ASSERT_TRUE(f.ok()) << f.status().message();
    EXPECT_EQ(f->RequestID, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(f->Opcode, opcode::kOpenReply);
    EXPECT_EQ(f->Payload.view(), payload);
    EXPECT_EQ(readFrame(reader).status().code(), Status::Code::kEndOfInput);
  }
}

TEST(FrameTest, HeaderIsBigEndianLengthIdOpcode) {
  Pipe p;
  InputStream in(p.r);
  ASSERT_TRUE(writeControl(p.w, 0x0102030405060708ull, 9, "{}").ok());
  uint8_t got[15];
  ASSERT_EQ(read(p.r, got, sizeof got), 15);
  const uint8_t want[15] = {0, 0, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8, 9, '{', '}'};
  EXPECT_EQ(std::vector<uint8_t>(got, got + 15), std::vector<uint8_t>(want, want + 15));
}

struct EndCase {
  const char* name;
  std::vector<uint8_t> bytes;
  Status::Code want;
};

TEST(FrameTest, EndOfInputRules) {
  auto hdr = header(10, 1, opcode::kPing);
  auto partialPayload = hdr;
  partialPayload.insert(partialPayload.end(), {1, 2, 3});
  // The end is kEndOfInput when it falls before a header or between a header and its announced
  // payload, and kUnexpectedEnd when it falls inside either. So kEndOfInput alone does not prove
  // that no header was read.
  const EndCase cases[] = {
      {"nothing", {}, Status::Code::kEndOfInput},
      {"five header bytes", {0, 0, 0, 0, 0}, Status::Code::kUnexpectedEnd},
      {"twelve header bytes", std::vector<uint8_t>(hdr.begin(), hdr.begin() + 12),
       Status::Code::kUnexpectedEnd},
      {"header announcing a payload, no payload", hdr, Status::Code::kEndOfInput},
      {"payload cut short", partialPayload, Status::Code::kUnexpectedEnd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    InputStream in(p.r);
    BufferedInput reader(in);
    writeBytes(p.w, c.bytes);
    p.closeWrite();
    EXPECT_EQ(readFrame(reader).status().code(), c.want);
  }
}

TEST(FrameTest, EmptyPayloadNeedsNoPayloadBytes) {
  Pipe p;
  InputStream in(p.r);
  BufferedInput reader(in);
  // The write end is closed next, so a reader that still asked for payload would meet the end of
  // input and fail.
  writeBytes(p.w, header(0, 42, opcode::kPing));
  p.closeWrite();
  Result<Frame> f = readFrame(reader);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->RequestID, 42u);
  EXPECT_TRUE(f->Payload.empty());
}

TEST(FrameTest, OversizeIncomingFrameIsRefusedWithoutReadingItsPayload) {
  Pipe p;
  InputStream in(p.r);
  // A buffer as small as the header: whatever follows it stays in the pipe.
  BufferedInput reader(in, frameHeaderSize);
  writeBytes(p.w, header(maxFramePayload + 1, 1, opcode::kOpen));
  writeBytes(p.w, {'x', 'y', 'z'});
  Result<Frame> f = readFrame(reader);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.status().code(), Status::Code::kLimit);
  EXPECT_EQ(f.status().message(), "incoming frame exceeds the configured limit");
  int unread = 0;
  ASSERT_EQ(ioctl(p.r, FIONREAD, &unread), 0);
  // The three bytes sent after the header are still in the pipe, so the refusal came from the
  // announced length alone.
  EXPECT_EQ(unread, 3);
}

TEST(FrameTest, OversizeOutgoingFrameWritesNothing) {
  Pipe p;
  InputStream in(p.r);
  std::string big(maxFramePayload + 1, 'a');
  Status s = writeControl(p.w, 1, opcode::kListReply, big);
  EXPECT_EQ(s.code(), Status::Code::kLimit);
  EXPECT_EQ(s.message(), "outgoing frame exceeds the configured limit");
  // Starts at -1 so that the 0 must come from ioctl.
  int unread = -1;
  ASSERT_EQ(ioctl(p.r, FIONREAD, &unread), 0);
  EXPECT_EQ(unread, 0);
}

TEST(FrameTest, DataReplyIsOneWrite) {
  // Each write on a packet socket is one packet, so packets count write calls.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  // The body has room for 16 bytes but finish declares 10, so 8 bytes of prefix and 10 of data
  // make the payload of 18.
  DataBody body(16);
  std::memcpy(body.dataArea().data(), "0123456789", 10);
  body.finish(10, true);
  ASSERT_TRUE(writeData(sv[0], 7, body).ok());
  uint8_t packet[64];
  ASSERT_EQ(recv(sv[1], packet, sizeof packet, 0), static_cast<ssize_t>(frameHeaderSize + 18));
  EXPECT_EQ(getU32BE(packet), 18u);
  EXPECT_EQ(getU64BE(packet + 4), 7u);
  EXPECT_EQ(packet[12], opcode::kReadData);
  // The byte count 10, the flag given to finish, three zero bytes, then the data.
  const uint8_t want[18] = {0,   0,   0,   10,  1,   0,   0,   0,   '0',
                            '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(std::vector<uint8_t>(packet + frameHeaderSize, packet + frameHeaderSize + 18),
            std::vector<uint8_t>(want, want + 18));
  closeQuietly(sv[0]);
  closeQuietly(sv[1]);
}

TEST(FrameTest, LargestDataReplyFitsTheLimit) {
  Pipe p;
  InputStream in(p.r);
  BufferedInput reader(in);
  DataBody body(maxReadLength);
  std::memset(body.dataArea().data(), 0x5a, maxReadLength);
  body.finish(maxReadLength, false);
  std::thread writer([&] { EXPECT_TRUE(writeData(p.w, 3, body).ok()); });
  Result<Frame> f = readFrame(reader);
  writer.join();
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->Payload.size(), maxFramePayload);
  // Byte 4 is the flag, false this time; the last byte holds data, so the reply arrived whole up
  // to the limit.
  EXPECT_EQ(f->Payload.data()[4], 0);
  EXPECT_EQ(f->Payload.data()[maxFramePayload - 1], 0x5a);
}

TEST(FrameTest, ErrorMessageIsCutToItsFirst65536Bytes) {
  Pipe p;
  InputStream in(p.r);
  BufferedInput reader(in);
  // 65535 ASCII bytes then "é" (two bytes): the cut splits the character.
  std::string message(65535, 'm');
  message += "\xC3\xA9 tail";
  std::thread writer([&] { EXPECT_TRUE(writeError(p.w, 5, ErrorName::kEIO, message).ok()); });
  Result<Frame> f = readFrame(reader);
  writer.join();
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->Opcode, opcode::kError);
  std::string want = "{\"errno\":\"EIO\",\"message\":\"" + std::string(65535, 'm') + "\\ufffd\"}";
  EXPECT_EQ(f->Payload.view(), want);
}

TEST(InputStreamTest, CloseWakesABlockedRead) {
  Pipe p;
  InputStream in(p.r);
  BufferedInput reader(in);
  // w stays open and nothing is written, so only close() can end the read; the pause gives the
  // reader time to block first.
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    in.close();
  });
  Result<Frame> f = readFrame(reader);
  closer.join();
  EXPECT_EQ(f.status().code(), Status::Code::kClosed);
}

// A blocking input is read without a poll, and close() interrupts the read
// with a signal: it must reach a thread that inherited a mask blocking it,
// and a reader that had not yet entered read(2) when close() began.
TEST(InputStreamTest, CloseEndsEveryBlockedReadEvenOnAThreadThatBlockedTheSignal) {
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    Pipe p;
    InputStream in(p.r);
    std::atomic<bool> started{false};
    Status::Code got{};
    std::thread reader([&] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGURG);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      // Set after the mask is in place, so close() never runs before the signal is blocked on this
      // thread.
      started = true;
      uint8_t byte;
      got = in.read({&byte, 1}).status().code();
    });
    while (!started) std::this_thread::yield();
    // Even rounds close at once, perhaps before read(2) is entered; odd rounds give the reader
    // time to block in it.
    if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    in.close();
    reader.join();
    EXPECT_EQ(got, Status::Code::kClosed);
  }
}

TEST(InputStreamTest, BufferedFramesAreStillReadAfterClose) {
  Pipe p;
  InputStream in(p.r);
  BufferedInput reader(in);
  auto two = header(0, 1, opcode::kPing);
  auto second = header(0, 2, opcode::kPing);
  two.insert(two.end(), second.begin(), second.end());
  writeBytes(p.w, two);
  // Reading the first frame also takes the second into the buffer, which is how it survives
  // close().
  ASSERT_TRUE(readFrame(reader).ok());
  in.close();
  Result<Frame> f = readFrame(reader);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->RequestID, 2u);
  // With the buffer used up the state of the stream shows: kClosed, not end of input.
  EXPECT_EQ(readFrame(reader).status().code(), Status::Code::kClosed);
}

}  // namespace
}  // namespace peekfs
