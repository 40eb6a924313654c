// What the typed Client needs from a connection to a helper: request ids,
// sending a request frame, and awaiting the reply to one. Connection (a
// spawned helper process, or any pair of descriptors) is the implementation;
// tests can put their own behind it.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/status.h"
#include "protocol/frame.h"

namespace peekfs::client {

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
  // abandoned). Safe for concurrent use.
  virtual Result<Frame> await(uint64_t requestId, std::chrono::milliseconds timeout) = 0;
  // Nobody will await the reply to `requestId`: drop it when it comes.
  virtual void abandon(uint64_t requestId) = 0;

  Status sendText(uint64_t requestId, uint8_t opcode, std::string_view payload,
                  std::chrono::milliseconds timeout) {
    return send(requestId, opcode,
                {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}, timeout);
  }
};

}  // namespace peekfs::client
