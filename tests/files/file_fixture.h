// Helpers for the file service tests: a scratch directory, request bodies and
// reply checks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "files/handles.h"
#include "files/operations.h"
#include "files/request.h"
#include "protocol/json.h"
#include "protocol/messages.h"
#include "protocol/reply.h"
#include "support/scratch_dir.h"

namespace peekfs::testing {

// The JSON text of `s` as a string literal; `s` must be valid UTF-8.
std::string jsonString(std::string_view s);

// The four route members of a served route, without braces.
std::string routeMembersJson(std::string_view container = "c1");

// Request bodies under the served route.
std::string pathBody(std::string_view path);  // OPEN and STAT
std::string readBody(uint64_t handle, uint64_t offset, uint64_t length,
                     std::string_view container = "c1");
std::string handleBody(uint64_t handle, std::string_view container = "c1");  // CLOSE
std::string listBody(const std::vector<std::string>& paths);

// Runs handler F on a raw body, decoded and route-checked as the session
// runs it, with a memory share of a budget that never makes it wait.
template <class R, auto F>
Reply runHandler(std::string_view body, HandleTable& handles) {
  static ByteBudget budget(size_t{1} << 40);
  ByteBudget::Share memory = budget.take(0);
  RequestContext context{handles, memory};
  return handler<R, F>(body, context);
}
inline Reply runOpen(std::string_view body, HandleTable& handles) {
  return runHandler<openRequest, &handleOpen>(body, handles);
}
inline Reply runRead(std::string_view body, HandleTable& handles) {
  return runHandler<readRequest, &handleRead>(body, handles);
}
inline Reply runClose(std::string_view body, HandleTable& handles) {
  return runHandler<closeRequest, &handleClose>(body, handles);
}
inline Reply runStat(std::string_view body, HandleTable& handles) {
  return runHandler<statRequest, &handleStat>(body, handles);
}
inline Reply runList(std::string_view body, HandleTable& handles) {
  return runHandler<listRequest, &handleList>(body, handles);
}

// Checks that `reply` is the ERROR with `errnoName` and `message`.
void expectError(const Reply& reply, std::string_view errnoName, std::string_view message);

// The record that `reply` carries, when it is a control reply with `opcode`
// whose body decodes; otherwise a test failure and nothing.
template <class R>
std::optional<R> controlRecord(const Reply& reply, uint8_t opcode) {
  const auto* control = std::get_if<ControlReply>(&reply);
  if (control == nullptr) {
    const auto* error = std::get_if<ErrorReply>(&reply);
    ADD_FAILURE() << "not a control reply"
                  << (error ? ": " + std::string(errorNameText(error->Errno)) + " " + error->Message
                            : "");
    return std::nullopt;
  }
  EXPECT_EQ(control->Opcode, opcode);
  R record;
  Status status = json::decode(control->Json, record);
  if (!status.ok()) {
    ADD_FAILURE() << "reply body does not decode: " << status.message();
    return std::nullopt;
  }
  return record;
}

// The data bytes and end flag of a READ_DATA reply; a test failure when it is not one.
struct ReadResult {
  std::string data;
  bool endOfFile = false;
};
std::optional<ReadResult> readResult(const Reply& reply);

// Opens `path` through handleOpen and gives the handle number (0 on failure).
uint64_t openHandle(HandleTable& handles, std::string_view path);

}  // namespace peekfs::testing
