// HELLO: the client states its protocol version and the limits it asks for;
// the answer fixes the in-flight window for the rest of the session.
#pragma once

#include <cstddef>
#include <string_view>
#include <variant>

#include "protocol/extensions.h"
#include "protocol/limits.h"
#include "protocol/messages.h"
#include "protocol/reply.h"

namespace peekfs {

struct HelloAccepted {
  size_t windowSize;
  Extensions extensions;  // accepted: none unless the HELLO asked
  helloReply reply;
};

// Checks a HELLO body. Gives the window and extensions to install and the
// reply to send, or the error to answer with. A HELLO without the member
// "extensions" gets the three members it always got, and no extension.
// Pure: the caller owns the session state.
std::variant<HelloAccepted, ErrorReply> negotiateHello(std::string_view body);

}  // namespace peekfs
