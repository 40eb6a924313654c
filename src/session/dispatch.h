// The table from request opcode to file handler.
#pragma once

#include <cstdint>
#include <string_view>

#include "files/handles.h"
#include "protocol/reply.h"

namespace peekfs {

using RequestHandler = Reply (*)(std::string_view body, HandleTable& handles);

// The handler for `opcode`, or nullptr when no request has that opcode.
RequestHandler handlerFor(uint8_t opcode);

// Runs the handler for `opcode`; unknown opcodes get "EIO" "unsupported opcode".
Reply dispatchRequest(uint8_t opcode, std::string_view body, HandleTable& handles);

}  // namespace peekfs
