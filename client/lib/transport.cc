/*
 * Hands a READ_DATA reply that is wholly in memory to a sink in pieces, for transports that do not
 * stream replies themselves. awaitData waits for the frame, then deliverData has its header
 * checked before the sink sees a byte; a reply of another kind goes back whole.
 */
#include "client/lib/transport.h"

#include <algorithm>
#include <string>

#include "protocol/endian.h"

namespace peekfs::client {

Result<uint32_t> checkDataHeader(std::span<const uint8_t> header, size_t payloadLength,
                                 uint32_t maxData) {
  uint32_t length = getU32BE(header.data());
  // Compared first, since for a payload shorter than the header the unsigned subtraction would
  // wrap.
  if (payloadLength < dataHeaderSize || length != payloadLength - dataHeaderSize) {
    return Status::Invalid("malformed READ_DATA reply");
  }
  if (length > maxData) {
    return Status::Invalid("READ_DATA reply holds " + std::to_string(length) +
                           " bytes, more than the " + std::to_string(maxData) + " asked for");
  }
  return length;
}

Result<DataReply> deliverData(Frame& frame, uint32_t maxData, DataSink& sink) {
  DataReply reply;
  if (frame.Opcode != opcode::kReadData) {
    reply.other = std::move(frame);
    return reply;
  }
  std::span<const uint8_t> body = frame.Payload.span();
  if (body.size() < dataHeaderSize) return Status::Invalid("malformed READ_DATA reply");
  Result<uint32_t> length = checkDataHeader(body.first(dataHeaderSize), body.size(), maxData);
  if (!length.ok()) return std::move(length).status();
  reply.length = *length;
  reply.endOfFile = body[4] != 0;
  std::span<const uint8_t> data = body.subspan(dataHeaderSize);
  // A sink failure ends the loop but not the call: it travels in sinkFailure, while length still
  // counts the whole reply. 300 KiB go out as 128, 128 and 44.
  while (!data.empty() && reply.sinkFailure.ok()) {
    size_t n = std::min(data.size(), kDataPiece);
    reply.sinkFailure = sink.write(data.first(n));
    data = data.subspan(n);
  }
  return reply;
}

Result<DataReply> Transport::awaitData(uint64_t requestId, std::chrono::milliseconds timeout,
                                       uint32_t maxData, DataSink& sink) {
  Result<Frame> frame = await(requestId, timeout);
  if (!frame.ok()) return std::move(frame).status();
  return deliverData(*frame, maxData, sink);
}

}  // namespace peekfs::client
