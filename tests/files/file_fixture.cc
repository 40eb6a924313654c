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

ScratchDir::ScratchDir() {
  char pattern[] = "/tmp/peekfs-files-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  path_ = made;
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  // Searchable again first, so that nftw can see into every directory.
  auto remove = [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); };
  auto unlock = [](const char* p, const struct stat* st, int type, struct FTW*) {
    if (type == FTW_D || type == FTW_DNR) ::chmod(p, (st->st_mode & 07777) | 0700);
    return 0;
  };
  ::nftw(path_.c_str(), unlock, 16, FTW_PHYS);
  ::nftw(path_.c_str(), remove, 16, FTW_PHYS | FTW_DEPTH);
}

std::string ScratchDir::at(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

std::string ScratchDir::writeFile(std::string_view name, std::string_view content, int mode) const {
  std::string p = at(name);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0) << p << ": " << std::strerror(errno);
  if (fd < 0) return p;
  EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::fchmod(fd, static_cast<mode_t>(mode));
  ::close(fd);
  return p;
}

std::string ScratchDir::makeDir(std::string_view name, int mode) const {
  std::string p = at(name);
  EXPECT_EQ(::mkdir(p.c_str(), 0700), 0) << p << ": " << std::strerror(errno);
  EXPECT_EQ(::chmod(p.c_str(), static_cast<mode_t>(mode)), 0);
  return p;
}

std::string ScratchDir::makeSymlink(std::string_view name, std::string_view target) const {
  std::string p = at(name);
  EXPECT_EQ(::symlink(std::string(target).c_str(), p.c_str()), 0) << p;
  return p;
}

std::string ScratchDir::makeFifo(std::string_view name) const {
  std::string p = at(name);
  EXPECT_EQ(::mkfifo(p.c_str(), 0644), 0) << p;
  EXPECT_EQ(::chmod(p.c_str(), 0644), 0);  // whatever the umask
  return p;
}

std::string ScratchDir::makeSocket(std::string_view name) const {
  std::string p = at(name);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  EXPECT_LT(p.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, p.c_str(), std::min(p.size(), sizeof addr.sun_path - 1));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0) << p;
  ::close(fd);
  return p;
}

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
  EXPECT_EQ(error->Errno, errnoName);
  EXPECT_EQ(error->Message, message);
}

std::optional<ReadResult> readResult(const Reply& reply) {
  const auto* data = std::get_if<DataReply>(&reply);
  if (data == nullptr) {
    const auto* error = std::get_if<ErrorReply>(&reply);
    ADD_FAILURE() << "not READ_DATA"
                  << (error ? ": " + std::string(error->Errno) + " " + error->Message : "");
    return std::nullopt;
  }
  std::span<const uint8_t> body = data->Body.encoded();
  EXPECT_GE(body.size(), dataHeaderSize);
  EXPECT_EQ(getU32BE(body.data()), body.size() - dataHeaderSize);
  EXPECT_EQ(body[5] | body[6] | body[7], 0) << "reserved bytes";
  EXPECT_LE(body[4], 1);
  auto bytes = body.subspan(dataHeaderSize);
  return ReadResult{std::string(bytes.begin(), bytes.end()), body[4] == 1};
}

uint64_t openHandle(HandleTable& handles, std::string_view path) {
  auto record = controlRecord<openReply>(handleOpen(pathBody(path), handles), opcode::kOpenReply);
  return record ? record->Handle : 0;
}

}  // namespace peekfs::testing
