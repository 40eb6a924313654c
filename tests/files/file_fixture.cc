/*
 * Builds JSON request bodies for the handlers and takes their replies apart again. The body
 * builders share one set of route members, so a test varies only the path, handle or range. Reply
 * checks report a mismatch as a non-fatal failure and return, which lets the calling test go on.
 */
#include "file_fixture.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "files/operations.h"
#include "protocol/endian.h"
#include "protocol/frame.h"

namespace peekfs::testing {

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string routeMembersJson(std::string_view container) {
  return R"("node":"n1","environment":"e1","target":"docker","container":)" + jsonString(container);
}

std::string pathBody(std::string_view path) {
  return "{" + routeMembersJson() + R"(,"path":)" + jsonString(path) + "}";
}

std::string readBody(uint64_t handle, uint64_t offset, uint64_t length,
                     std::string_view container) {
  return "{" + routeMembersJson(container) + R"(,"handle":)" + std::to_string(handle) +
         R"(,"offset":)" + std::to_string(offset) + R"(,"length":)" + std::to_string(length) + "}";
}

std::string handleBody(uint64_t handle, std::string_view container) {
  return "{" + routeMembersJson(container) + R"(,"handle":)" + std::to_string(handle) + "}";
}

std::string listBody(const std::vector<std::string>& paths) {
  std::string body = "{" + routeMembersJson() + R"(,"paths":[)";
  // The comma goes before each element but the first, so an empty vector gives a valid empty
  // array.
  for (size_t i = 0; i < paths.size(); ++i) body += (i ? "," : "") + jsonString(paths[i]);
  return body + "]}";
}

void expectError(const Reply& reply, std::string_view errnoName, std::string_view message) {
  const auto* error = std::get_if<ErrorReply>(&reply);
  if (error == nullptr) {
    ADD_FAILURE() << "expected " << errnoName << " \"" << message << "\", got a reply of kind "
                  << reply.index();
    return;
  }
  EXPECT_EQ(errorNameText(error->Errno), errnoName);
  EXPECT_EQ(error->Message, message);
}

std::optional<ReadResult> readResult(const Reply& reply) {
  const auto* data = std::get_if<DataReply>(&reply);
  if (data == nullptr) {
    const auto* error = std::get_if<ErrorReply>(&reply);
    ADD_FAILURE() << "not READ_DATA"
                  << (error ? ": " + std::string(errorNameText(error->Errno)) + " " + error->Message
                            : "");
    return std::nullopt;
  }
  // The body starts with a header: a big-endian byte count that leaves out the header itself, then
  // the end flag in byte 4 and three zero bytes.
  std::span<const uint8_t> body = data->Body.encoded();
  EXPECT_GE(body.size(), dataHeaderSize);
  EXPECT_EQ(getU32BE(body.data()), body.size() - dataHeaderSize);
  EXPECT_EQ(body[5] | body[6] | body[7], 0) << "reserved bytes";
  EXPECT_LE(body[4], 1);
  auto bytes = body.subspan(dataHeaderSize);
  // Copies the bytes, so the result stays valid after the reply is gone.
  return ReadResult{std::string(bytes.begin(), bytes.end()), body[4] == 1};
}

uint64_t openHandle(HandleTable& handles, std::string_view path) {
  auto record =
      controlRecord<openReply>(testing::runOpen(pathBody(path), handles), opcode::kOpenReply);
  // 0 can stand for failure because HandleTable numbers its handles from 1.
  return record ? record->Handle : 0;
}

}  // namespace peekfs::testing
