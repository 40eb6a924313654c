// Frames: the unit of traffic in both directions.
//
// A frame is a 13-byte header followed by its payload:
//   offset 0  u32  payload length
//   offset 4  u64  request id, chosen by the client and echoed in the reply
//   offset 12 u8   opcode
// All integers are big-endian. A READ_DATA payload is an 8-byte data header
// (u32 data length, u8 end flag, 3 zero bytes) followed by the data.
//
// The functions here are stateless and may be called from any thread; the
// caller makes sure only one frame at a time is written to one output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/byte_budget.h"
#include "base/bytes.h"
#include "base/io.h"
#include "base/status.h"
#include "protocol/errors.h"
#include "protocol/input.h"
#include "protocol/limits.h"

namespace peekfs {

inline constexpr std::string_view incomingLimitMessage =
    "incoming frame exceeds the configured limit";
inline constexpr std::string_view outgoingLimitMessage =
    "outgoing frame exceeds the configured limit";

namespace opcode {
inline constexpr uint8_t kHello = 1;
inline constexpr uint8_t kHelloReply = 2;
inline constexpr uint8_t kOpen = 3;
inline constexpr uint8_t kOpenReply = 4;
inline constexpr uint8_t kRead = 5;
inline constexpr uint8_t kReadData = 6;
inline constexpr uint8_t kStat = 7;
inline constexpr uint8_t kStatReply = 8;
inline constexpr uint8_t kList = 9;
inline constexpr uint8_t kListReply = 10;
inline constexpr uint8_t kClose = 11;
inline constexpr uint8_t kCloseReply = 12;
inline constexpr uint8_t kError = 13;
inline constexpr uint8_t kPing = 14;
inline constexpr uint8_t kPong = 15;
// Extensions (protocol/extensions.h): served only to a session that
// negotiated them.
inline constexpr uint8_t kReadlink = 16;
inline constexpr uint8_t kReadlinkReply = 17;
inline constexpr uint8_t kListPage = 18;
inline constexpr uint8_t kListPageReply = 19;
inline constexpr uint8_t kListNames = 20;
inline constexpr uint8_t kListNamesReply = 21;
}  // namespace opcode

struct Frame {
  uint64_t RequestID = 0;
  uint8_t Opcode = 0;
  Bytes Payload;  // exactly the announced length
};

// Reads one frame. Errors:
//   EndOfInput     the input ended before the first header byte, or after a
//                  complete header that announced a payload, before its first byte;
//   UnexpectedEnd  the input ended inside the header or inside the payload;
//   Limit          the announced length exceeds maxFramePayload (payload not read);
//   System/Closed  the input failed or was closed.
// The payload is allocated once, at its exact size.
Result<Frame> readFrame(BufferedInput& in);

// Writes a header and the payload in one writev call (more only when the
// output takes part of it). A payload over maxFramePayload gives the outgoing
// limit error and nothing is written. Partial writes and EINTR are handled.
Status writeFrame(int fd, uint64_t requestId, uint8_t opcode, std::span<const uint8_t> payload);

// Writes an already encoded JSON object as the payload.
Status writeControl(int fd, uint64_t requestId, uint8_t opcode, std::string_view json);

// A READ_DATA body under construction: one buffer of dataHeaderSize + capacity
// bytes, filled in place by the reader, so that sending it takes one writev
// with the frame header.
class DataBody {
 public:
  DataBody() = default;
  // A heap buffer; the data area is left uninitialised.
  explicit DataBody(size_t capacity)
      : heap_(Bytes::Uninitialized(dataHeaderSize + capacity)),
        base_(heap_.data()),
        capacity_(capacity) {}
  // A pooled buffer, whose data area holds whatever it held before.
  // REQUIRES: buffer.span().size() >= dataHeaderSize + capacity.
  DataBody(BufferPool::Buffer buffer, size_t capacity)
      : pooled_(std::move(buffer)), base_(pooled_.span().data()), capacity_(capacity) {}
  std::span<uint8_t> dataArea() { return {base_ + dataHeaderSize, capacity_}; }
  size_t capacity() const { return capacity_; }

  // REQUIRES: length <= capacity(). Fills in the data header.
  void finish(size_t length, bool endOfFile);
  // The encoded body: the header and the first `length` data bytes.
  std::span<const uint8_t> encoded() const { return {base_, dataHeaderSize + length_}; }

 private:
  Bytes heap_ = Bytes::Uninitialized(dataHeaderSize);
  BufferPool::Buffer pooled_;
  uint8_t* base_ = heap_.data();  // the start of heap_ or of pooled_
  size_t capacity_ = 0;
  size_t length_ = 0;
};

// REQUIRES: body.finish() was called.
Status writeData(int fd, uint64_t requestId, const DataBody& body);
// Writes a READ_DATA frame of the `length` bytes staged in `pipe` (all it
// holds) and moves them to `fd` without copying them through this process.
// REQUIRES: pipe.staged() == length.
Status writeStagedData(int fd, uint64_t requestId, StagingPipe& pipe, size_t length,
                       bool endOfFile);
Status writeEmpty(int fd, uint64_t requestId, uint8_t opcode);
// Writes the ERROR object {errno, message}, the message cut to its first
// maxErrorMessage bytes.
Status writeError(int fd, uint64_t requestId, ErrorName name, std::string_view message);

}  // namespace peekfs
