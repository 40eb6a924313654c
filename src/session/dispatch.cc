#include "session/dispatch.h"

#include <array>

#include "files/errors.h"
#include "files/operations.h"
#include "protocol/frame.h"

namespace peekfs {
namespace {

constexpr std::array<RequestHandler, 256> makeTable() {
  std::array<RequestHandler, 256> table{};
  table[opcode::kOpen] = &handleOpen;
  table[opcode::kRead] = &handleRead;
  table[opcode::kStat] = &handleStat;
  table[opcode::kList] = &handleList;
  table[opcode::kClose] = &handleClose;
  return table;
}

constexpr std::array<RequestHandler, 256> kHandlers = makeTable();

}  // namespace

RequestHandler handlerFor(uint8_t opcode) {
  return kHandlers[opcode];
}

Reply dispatchRequest(uint8_t opcode, std::string_view body, HandleTable& handles) {
  RequestHandler handler = handlerFor(opcode);
  if (handler == nullptr) return ErrorReply{ErrorName::kEIO, "unsupported opcode"};
  return handler(body, handles);
}

}  // namespace peekfs
