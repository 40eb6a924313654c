#include "session/dispatch.h"

#include <array>
#include <optional>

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

// The number after the first "length": in a READ's body, if it has one
// there; an unusual spelling just gives nothing.
std::optional<uint64_t> readLength(std::string_view body) {
  constexpr std::string_view kKey = "\"length\":";
  size_t at = body.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  uint64_t value = 0;
  size_t digits = 0;
  for (size_t i = at + kKey.size(); i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i) {
    if (++digits > 10) return std::nullopt;  // beyond any valid length
    value = value * 10 + static_cast<uint64_t>(body[i] - '0');
  }
  if (digits == 0) return std::nullopt;
  return value;
}

}  // namespace

bool isQuickRequest(uint8_t opcode, std::string_view body) {
  switch (opcode) {
    case opcode::kStat:
    case opcode::kOpen:
    case opcode::kClose:
      return true;
    case opcode::kRead: {
      std::optional<uint64_t> length = readLength(body);
      return length && *length <= kQuickReadBytes;
    }
    default:
      return false;
  }
}

Reply dispatchRequest(uint8_t opcode, std::string_view body, RequestContext& context) {
  RequestHandler run = kHandlers[opcode];
  if (run == nullptr) return fixedError(ErrorName::kEIO, "unsupported opcode");
  return run(body, context);
}

}  // namespace peekfs
