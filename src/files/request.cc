/*
 * Turns a bad path, unknown handle or foreign route into an error reply; an empty optional lets
 * the handler go on.
 */
#include "files/request.h"

namespace peekfs {

std::optional<ErrorReply> checkPath(std::string_view path) {
  if (Status status = validatePath(path); !status.ok())
    return ErrorReply{fixed::kBadPath.name, status.message()};
  return std::nullopt;
}

std::optional<ErrorReply> checkHandle(const std::shared_ptr<const handleEntry>& entry,
                                      const routeRequest& route) {
  // Must come first: the route check dereferences entry.
  if (entry == nullptr) return fixedError(fixed::kUnknownHandle);
  if (!sameRoute(*entry->route, route)) return fixedError(fixed::kOtherRoute);
  return std::nullopt;
}

}  // namespace peekfs
