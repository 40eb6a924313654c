/*
 * Reads and writes the length-prefixed frames that carry requests and replies. Reading takes the
 * fixed header first, checks the announced length, then fills a payload of that size. The buffered
 * writers all end in writeFrame, which sends header and payload together; writeStagedData instead
 * sends its headers and then drains a pipe, so its caller must keep other writers off the output
 * until it returns.
 */
#include "protocol/frame.h"

#include "base/io.h"
#include "protocol/endian.h"
#include "protocol/json.h"
#include "protocol/messages.h"

namespace peekfs {

Result<Frame> readFrame(BufferedInput& in) {
  uint8_t header[frameHeaderSize];
  auto got = in.readFull(header);
  if (!got.ok()) return std::move(got).status();
  if (*got == 0) return Status::EndOfInput();
  if (*got < frameHeaderSize) return Status::UnexpectedEnd();

  uint32_t length = getU32BE(header);
  // Checked before the allocation below, so an oversized announcement costs no memory. The payload
  // stays unread, which leaves the input in the middle of a frame.
  if (length > maxFramePayload) return Status::Limit(std::string(incomingLimitMessage));

  Frame frame;
  frame.RequestID = getU64BE(header + 4);
  frame.Opcode = header[12];
  frame.Payload = Bytes::Uninitialized(length);
  // Without this return, the read of an empty payload would give 0 and be taken for the end of
  // input below.
  if (length == 0) return frame;
  got = in.readFull(frame.Payload.span());
  if (!got.ok()) return std::move(got).status();
  if (*got == 0) return Status::EndOfInput();
  if (*got < length) return Status::UnexpectedEnd();
  return frame;
}

namespace {

// Fills in the frameHeaderSize bytes at `header`.
void encodeHeader(uint8_t* header, uint64_t requestId, uint8_t op, size_t length) {
  putU32BE(header, static_cast<uint32_t>(length));
  putU64BE(header + 4, requestId);
  header[12] = op;
}

void encodeDataHeader(uint8_t* h, size_t length, bool endOfFile) {
  putU32BE(h, static_cast<uint32_t>(length));
  h[4] = endOfFile ? 1 : 0;
  h[5] = h[6] = h[7] = 0;
}

}  // namespace

Status writeFrame(int fd, uint64_t requestId, uint8_t op, std::span<const uint8_t> payload) {
  // Rejected before the header is built, so no part of an oversized frame reaches the output.
  if (payload.size() > maxFramePayload) return Status::Limit(std::string(outgoingLimitMessage));
  uint8_t header[frameHeaderSize];
  encodeHeader(header, requestId, op, payload.size());
  iovec parts[2] = {{header, sizeof header},
                    {const_cast<uint8_t*>(payload.data()), payload.size()}};
  return writeAllVector(fd, std::span(parts, payload.empty() ? 1 : 2));
}

Status writeControl(int fd, uint64_t requestId, uint8_t op, std::string_view json) {
  return writeFrame(fd, requestId, op,
                    std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
}

// Sets the length that encoded() uses and writes the header in front of the data, which is already
// in place.
void DataBody::finish(size_t length, bool endOfFile) {
  length_ = length;
  encodeDataHeader(base_, length, endOfFile);
}

Status writeData(int fd, uint64_t requestId, const DataBody& body) {
  return writeFrame(fd, requestId, opcode::kReadData, body.encoded());
}

Status writeStagedData(int fd, uint64_t requestId, StagingPipe& pipe, size_t length,
                       bool endOfFile) {
  uint8_t header[frameHeaderSize + dataHeaderSize];
  // The frame length counts the data header too: 100 staged bytes give a frame length of 108 and a
  // data length of 100.
  encodeHeader(header, requestId, opcode::kReadData, dataHeaderSize + length);
  encodeDataHeader(header + frameHeaderSize, length, endOfFile);
  // The headers must go out before the pipe is drained; if they fail, the staged bytes stay in the
  // pipe.
  if (Status s = writeAll(fd, header); !s.ok()) return s;
  return pipe.drainTo(fd);
}

Status writeEmpty(int fd, uint64_t requestId, uint8_t op) {
  return writeFrame(fd, requestId, op, {});
}

Status writeError(int fd, uint64_t requestId, ErrorName name, std::string_view message) {
  errorReply reply{std::string(errorNameText(name)),
                   std::string(message.substr(0, maxErrorMessage))};
  return writeControl(fd, requestId, opcode::kError, json::encode(reply));
}

}  // namespace peekfs
