// The steps every file handler begins with.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "files/checks.h"
#include "files/errors.h"
#include "files/handles.h"
#include "files/operations.h"
#include "protocol/json.h"
#include "protocol/reply.h"

namespace peekfs {

// Decodes `body` into `request` and checks its route; gives the reply for the
// first failure ("EIO" with the decoder's text, or "EACCES").
template <class R>
std::optional<ErrorReply> decodeRequest(std::string_view body, R& request,
                                        json::Strings strings = json::Strings::kReplaced) {
  if (Status status = json::decode(body, request, strings); !status.ok()) {
    return ErrorReply{ErrorName::kEIO, status.message()};
  }
  if (Status status = validateRoute(request); !status.ok()) {
    return ErrorReply{fixed::kNeedNodeAndEnv.name, status.message()};
  }
  return std::nullopt;
}

// The body of every file request: decodes `body` as an R, checks its route,
// and only then calls F with the request and, as F asks for them, the whole
// context or just the handle table. A request type is thus a record, a
// function and one line in the opcode table: handler<openRequest, &handleOpen>.
template <class R, auto F>
Reply handler(std::string_view body, RequestContext& context) {
  R request;
  if (auto error = decodeRequest(body, request, context.strings())) return *std::move(error);
  if constexpr (std::is_invocable_r_v<Reply, decltype(F), const R&, RequestContext&>) {
    return F(request, context);
  } else if constexpr (std::is_invocable_r_v<Reply, decltype(F), const R&, HandleTable&>) {
    return F(request, context.handles);
  } else {
    return F(request);
  }
}

// The "EIO" reply for a path that breaks the path rule, if it does.
std::optional<ErrorReply> checkPath(std::string_view path);

// The reply for a handle that was not found ("ESTALE") or belongs to another
// route ("EACCES"), if either is the case.
std::optional<ErrorReply> checkHandle(const std::shared_ptr<const handleEntry>& entry,
                                      const routeRequest& route);

}  // namespace peekfs
