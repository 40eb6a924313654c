// What the typed Client needs from a connection to a helper: request ids,
// sending a request frame, and awaiting the reply to one. Connection (a
// spawned helper process, or any pair of descriptors) is the implementation;
// tests can put their own behind it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/status.h"
#include "protocol/frame.h"

namespace peekfs::client {

// Where the data of a READ_DATA reply goes when a transport hands it over as
// it arrives instead of keeping the whole reply in memory.
class DataSink {
 public:
  virtual ~DataSink() = default;
  // Takes the next piece of data (pieces come in order, each at most
  // kDataPiece bytes). A failure stops the delivery: the rest of the reply
  // is read and dropped.
  virtual Status write(std::span<const uint8_t> data) = 0;
  // A descriptor the transport may move the data into by itself (splice(2),
  // without copying it through memory) instead of calling write(); -1 for
  // none. Where the descriptor refuses that, write() is used after all.
  virtual int spliceTarget() const { return -1; }
  // Told how many bytes were moved into spliceTarget() by a splice (to count
  // progress, say). May wait for the sink to make room.
  virtual void spliced(size_t bytes) { (void)bytes; }
};

// The largest piece handed to DataSink::write: larger writes into a file
// system were measured slower, smaller ones cost more calls.
inline constexpr size_t kDataPiece = 128 * 1024;

// What awaitData gives for a reply.
struct DataReply {
  // The reply itself when it is not READ_DATA (an ERROR, say); nothing was
  // given to the sink then.
  std::optional<Frame> other;
  uint32_t length = 0;     // data bytes the reply held
  bool endOfFile = false;  // the reply's end flag
  Status sinkFailure;      // how the sink failed, if it did
};

class Transport {
 public:
  virtual ~Transport() = default;

  // A request id not handed out before on this transport. Safe for concurrent use.
  virtual uint64_t nextRequestId() = 0;
  // Writes one request frame, giving up with Status::System(ETIMEDOUT) when
  // it cannot be written within `timeout`. Safe for concurrent use.
  virtual Status send(uint64_t requestId, uint8_t opcode, std::span<const uint8_t> payload,
                      std::chrono::milliseconds timeout) = 0;
  // The reply to `requestId`, or the failure of the transport, or
  // Status::System(ETIMEDOUT) after `timeout` (the request is then
  // abandoned; see broken()). Safe for concurrent use.
  virtual Result<Frame> await(uint64_t requestId, std::chrono::milliseconds timeout) = 0;
  // Nobody will await the reply to `requestId`: drop it when it comes.
  virtual void abandon(uint64_t requestId) = 0;
  // The window the session negotiated: at most this many requests (other
  // than HELLO and PING) in flight, late ones included.
  virtual void limitInFlight(size_t window) { (void)window; }
  // Whether the transport is lost for good. A call that failed with
  // Status::System(ETIMEDOUT) on a transport that is not broken failed alone
  // (a late request); the transport remains usable.
  virtual bool broken() const { return false; }
  // await() for the reply to a READ: a READ_DATA reply's data goes to `sink`
  // rather than into a buffer of its size. A READ_DATA reply whose data
  // header is malformed or that holds more than `maxData` bytes fails with
  // an Invalid status (and nothing reaches the sink). The time-out bounds
  // the waits for the helper, not those for the sink. This version awaits
  // the whole frame; Connection streams it. Safe for concurrent use.
  // REQUIRES: `sink` does not await on this transport.
  virtual Result<DataReply> awaitData(uint64_t requestId, std::chrono::milliseconds timeout,
                                      uint32_t maxData, DataSink& sink);

  Status sendText(uint64_t requestId, uint8_t opcode, std::string_view payload,
                  std::chrono::milliseconds timeout) {
    return send(requestId, opcode,
                {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}, timeout);
  }
};

// The checked data header of a READ_DATA body: the data length, or the
// Invalid status awaitData gives for a malformed header or too much data.
// REQUIRES: header.size() == dataHeaderSize
Result<uint32_t> checkDataHeader(std::span<const uint8_t> header, size_t payloadLength,
                                 uint32_t maxData);

// Gives a whole reply already in memory to `sink` as awaitData would; the
// frame is moved into the result only when it is not READ_DATA.
Result<DataReply> deliverData(Frame& frame, uint32_t maxData, DataSink& sink);

}  // namespace peekfs::client
