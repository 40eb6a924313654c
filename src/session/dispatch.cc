#include "session/dispatch.h"

#include <array>
#include <optional>

#include "files/errors.h"
#include "files/operations.h"
#include "files/request.h"
#include "protocol/extensions.h"
#include "protocol/frame.h"
#include "protocol/messages.h"

namespace peekfs {
namespace {

using RequestHandler = Reply (*)(std::string_view body, RequestContext& context);

// Where a request is answered.
enum class Answered : uint8_t {
  kOnWorker,           // on a worker thread: it may take long (LIST)
  kOnReader,           // on the reading thread: it is quick
  kOnReaderWhenSmall,  // on the reading thread when it asks for at most kQuickReadBytes
};

struct RequestType {
  uint8_t opcode;
  RequestHandler run;  // handler<record, function>: decodes, checks the route, runs
  Answered answered;
  std::optional<Extension> needs;  // served only to sessions that negotiated it
};

// One row per request type. Adding one takes a record (protocol/messages.h),
// a function (files/operations.h) and a row here.
constexpr RequestType kRequestTypes[] = {
    {opcode::kOpen, &handler<openRequest, &handleOpen>, Answered::kOnReader, std::nullopt},
    {opcode::kRead, &handler<readRequest, &handleRead>, Answered::kOnReaderWhenSmall, std::nullopt},
    {opcode::kStat, &handler<statRequest, &handleStat>, Answered::kOnReader, std::nullopt},
    {opcode::kList, &handler<listRequest, &handleList>, Answered::kOnWorker, std::nullopt},
    {opcode::kClose, &handler<closeRequest, &handleClose>, Answered::kOnReader, std::nullopt},
    {opcode::kReadlink, &handler<readlinkRequest, &handleReadlink>, Answered::kOnReader,
     Extension::kReadlink},
    {opcode::kListPage, &handler<listPageRequest, &handleListPage>, Answered::kOnWorker,
     Extension::kListPages},
    {opcode::kListNames, &handler<listRequest, &handleListNames>, Answered::kOnWorker,
     Extension::kListNames},
};

constexpr std::array<const RequestType*, 256> makeTable() {
  std::array<const RequestType*, 256> table{};
  for (const RequestType& type : kRequestTypes) table[type.opcode] = &type;
  return table;
}

constexpr std::array<const RequestType*, 256> kTypes = makeTable();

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
  const RequestType* type = kTypes[opcode];
  if (type == nullptr) return false;
  switch (type->answered) {
    case Answered::kOnReader:
      return true;
    case Answered::kOnReaderWhenSmall: {
      std::optional<uint64_t> length = readLength(body);
      return length && *length <= kQuickReadBytes;
    }
    case Answered::kOnWorker:
      return false;
  }
  return false;
}

Reply dispatchRequest(uint8_t opcode, std::string_view body, RequestContext& context) {
  const RequestType* type = kTypes[opcode];
  if (type == nullptr || (type->needs && !context.extensions.has(*type->needs))) {
    return fixedError(fixed::kUnsupportedOpcode);
  }
  return type->run(body, context);
}

}  // namespace peekfs
