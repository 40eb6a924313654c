// HELLO: the client states its protocol version and the limits it asks for;
// the answer fixes the in-flight window for the rest of the session.
#pragma once

#include <cstddef>
#include <string_view>
#include <variant>

#include "protocol/limits.h"
#include "protocol/messages.h"
#include "protocol/reply.h"

namespace peekfs {

struct HelloAccepted {
  size_t windowSize;
  helloReply reply;
};

// Checks a HELLO body. Gives the window to install and the reply to send, or
// the error to answer with. Pure: the caller owns the session state.
std::variant<HelloAccepted, ErrorReply> negotiateHello(std::string_view body);

}  // namespace peekfs
