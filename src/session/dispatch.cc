#include "session/dispatch.h"

#include <array>

#include "files/errors.h"
#include "files/operations.h"
#include "files/request.h"
#include "protocol/frame.h"
#include "protocol/messages.h"

namespace peekfs {
namespace {

using RequestHandler = Reply (*)(std::string_view body, RequestContext& context);

struct RequestType {
  uint8_t opcode;
  RequestHandler run;
};

// One line per request type: its opcode, its record and its handler.
constexpr RequestType kRequestTypes[] = {
    {opcode::kOpen, &handler<openRequest, &handleOpen>},
    {opcode::kRead, &handler<readRequest, &handleRead>},
    {opcode::kStat, &handler<statRequest, &handleStat>},
    {opcode::kList, &handler<listRequest, &handleList>},
    {opcode::kClose, &handler<closeRequest, &handleClose>},
};

constexpr std::array<RequestHandler, 256> makeTable() {
  std::array<RequestHandler, 256> table{};
  for (const RequestType& type : kRequestTypes) table[type.opcode] = type.run;
  return table;
}

constexpr std::array<RequestHandler, 256> kHandlers = makeTable();

}  // namespace

Reply dispatchRequest(uint8_t opcode, std::string_view body, RequestContext& context) {
  RequestHandler run = kHandlers[opcode];
  if (run == nullptr) return fixedError(ErrorName::kEIO, "unsupported opcode");
  return run(body, context);
}

}  // namespace peekfs
