#include "files/request.h"

namespace peekfs {

std::optional<ErrorReply> checkPath(std::string_view path) {
  if (Status status = validatePath(path); !status.ok())
    return ErrorReply{ErrorName::kEIO, status.message()};
  return std::nullopt;
}

std::optional<ErrorReply> checkHandle(const std::shared_ptr<const handleEntry>& entry,
                                      const routeRequest& route) {
  if (entry == nullptr) return fixedError(ErrorName::kESTALE, kUnknownHandleMessage);
  if (!sameRoute(*entry->route, route)) return fixedError(ErrorName::kEACCES, kOtherRouteMessage);
  return std::nullopt;
}

}  // namespace peekfs
