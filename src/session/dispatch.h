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

// READs of at most this many bytes count as quick.
inline constexpr uint64_t kQuickReadBytes = 16 * 1024;

// Whether a request is usually answered in a few microseconds: STAT, OPEN,
// CLOSE and small READs. The session answers those on its reading thread.
// A guess from the raw body, not a check of it: the handler still decodes it.
bool isQuickRequest(uint8_t opcode, std::string_view body);

}  // namespace peekfs
