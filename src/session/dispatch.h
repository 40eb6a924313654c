// The request table: for each request type its opcode, its record and
// handler, where it is answered, and the extension it needs.
#pragma once

#include <cstdint>
#include <string_view>

#include "files/operations.h"
#include "protocol/reply.h"

namespace peekfs {

// Runs the handler for `opcode` on the raw body; opcodes without one, and
// those of extensions the session did not negotiate, get "EIO"
// "unsupported opcode". Safe for concurrent use.
Reply dispatchRequest(uint8_t opcode, std::string_view body, RequestContext& context);

// READs of at most this many bytes count as quick. Measured with 64 READs in
// flight from the page cache, READs of 16 KiB and 64 KiB ran at 1.8x and 4x
// the rate on the reading thread than on workers (larger ones gained too, but
// a READ from disk would then wait a tick before the next one is read).
inline constexpr uint64_t kQuickReadBytes = 64 * 1024;

// Whether a request is usually answered in a few microseconds (STAT, OPEN,
// CLOSE, READLINK and small READs), as its row in the table says. The
// session answers those on its reading thread. A guess from the raw body,
// not a check of it: the handler still decodes it.
bool isQuickRequest(uint8_t opcode, std::string_view body);

}  // namespace peekfs
