// The request table: which opcode runs which file handler.
#pragma once

#include <cstdint>
#include <string_view>

#include "files/operations.h"
#include "protocol/reply.h"

namespace peekfs {

// Runs the handler for `opcode` on the raw body; opcodes without one get
// "EIO" "unsupported opcode". Safe for concurrent use.
Reply dispatchRequest(uint8_t opcode, std::string_view body, RequestContext& context);

}  // namespace peekfs
