// HELLO: the client states its protocol version and the limits it asks for;
// the answer fixes the in-flight window for the rest of the session.
#pragma once

#include <cstddef>
#include <string_view>
#include <variant>

#include "protocol/messages.h"
#include "protocol/reply.h"

namespace peekfs {

inline constexpr int64_t protocolVersion = 1;
inline constexpr int64_t maxInFlightLimit = 64;

struct HelloAccepted {
  size_t windowSize;
  helloReply reply;
};

// Checks a HELLO body. Gives the window to install and the reply to send, or
// the error to answer with. Pure: the caller owns the session state.
std::variant<HelloAccepted, ErrorReply> negotiateHello(std::string_view body);

}  // namespace peekfs
