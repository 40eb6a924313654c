// The one reply that a request gets: a JSON reply body, a READ_DATA body (in
// a buffer or staged in a pipe), an empty body (PONG), or an error. A handler returns it; the
// session writes it. Because the handler's return value is the only way to answer, every request
// that reaches a handler is answered exactly once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/io.h"
#include "base/status.h"
#include "protocol/errors.h"
#include "protocol/frame.h"
#include "protocol/json.h"

namespace peekfs {

struct ControlReply {
  uint8_t Opcode = 0;
  std::string Json;  // the encoded body
};

struct DataReply {
  DataBody Body;  // finished
};

// READ_DATA whose data waits in a staging pipe, to be moved to the output
// without a copy.
struct StagedDataReply {
  StagingPipes::Lease Pipe;  // holds exactly Length bytes
  size_t Length = 0;
  bool EndOfFile = false;
};

struct EmptyReply {
  uint8_t Opcode = 0;
};

struct ErrorReply {
  ErrorName Errno = ErrorName::kEIO;
  std::string Message;
};

using Reply = std::variant<ControlReply, DataReply, StagedDataReply, EmptyReply, ErrorReply>;

// Encodes `record` as the body of a reply with `op`.
template <class R>
Reply controlReply(uint8_t op, const R& record, json::Strings strings = json::Strings::kReplaced) {
  return ControlReply{op, json::encode(record, strings)};
}

// Writes `reply` as one frame for `requestId`.
Status writeReply(int fd, uint64_t requestId, const Reply& reply);

}  // namespace peekfs
