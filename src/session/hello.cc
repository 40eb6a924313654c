#include "session/hello.h"

#include <algorithm>

#include "files/errors.h"
#include "protocol/frame.h"
#include "protocol/json.h"

namespace peekfs {

std::variant<HelloAccepted, ErrorReply> negotiateHello(std::string_view body) {
  helloRequest req;
  if (Status s = json::decode(body, req); !s.ok()) return ErrorReply{ErrorName::kEIO, s.message()};
  if (req.ProtocolVersion != protocolVersion || req.MaxInFlight <= 0 || req.MaxFrameBytes <= 0) {
    return fixedError(fixed::kHelloValues);
  }
  int64_t window = std::min(req.MaxInFlight, maxInFlightLimit);
  // The reported frame size is informational only: both directions keep the
  // fixed payload limit whatever the client asked for.
  int64_t frameBytes = std::min<int64_t>(req.MaxFrameBytes, static_cast<int64_t>(maxFramePayload));
  HelloAccepted accepted{static_cast<size_t>(window), Extensions{},
                         helloReply{frameBytes, window, protocolVersion, std::nullopt}};
  if (req.Extensions) {
    accepted.reply.Extensions = Extensions::all().acceptedOf(*req.Extensions);
    accepted.extensions = Extensions::parse(*accepted.reply.Extensions);
  }
  return accepted;
}

}  // namespace peekfs
