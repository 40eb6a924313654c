// Feeds a whole session, a byte stream of request frames, through the real
// Server on a small fixture tree, and checks what comes back:
//   - the output is a sequence of whole reply frames with reply opcodes;
//   - every reply answers a request that was sent (its id is a request id of
//     the input), and every request read before the input ended or broke is
//     answered exactly once (PONG, which the server ignores, excepted);
//   - JSON bodies decode as their reply record, ERROR bodies carry an error
//     name, and READ_DATA bodies have a data header that matches their size.
//
// OPEN and LIST only reach paths inside the fixture tree, so that the fuzzer
// never opens a device or a FIFO of this machine.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/io.h"
#include "protocol/endian.h"
#include "protocol/frame.h"
#include "protocol/json.h"
#include "protocol/messages.h"
#include "session/server.h"

namespace peekfs {
namespace {

// A fixed place, so that seed files can name the fixture's paths.
constexpr std::string_view kRoot = "/tmp/peekfs-session-fuzz";

void require(bool condition) {
  if (!condition) std::abort();
}

void writeFile(const std::string& path, std::string_view contents) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  require(fd >= 0);
  require(writeAll(fd, {reinterpret_cast<const uint8_t*>(contents.data()), contents.size()}).ok());
  ::close(fd);
}

void makeDir(const std::string& path, mode_t mode) {
  require(::mkdir(path.c_str(), mode) == 0 || errno == EEXIST);
}

void makeLink(const char* target, const std::string& path) {
  require(::symlink(target, path.c_str()) == 0 || errno == EEXIST);
}

// root/ a (5 bytes), big (100000 bytes), empty, d/ (x, y, sub/), link -> a,
// dirlink -> d, dangling -> nowhere, loop -> loop. Created once per process,
// the same way each time, so that concurrent fuzzers can share it.
void makeFixture() {
  std::string root(kRoot);
  makeDir(root, 0755);
  writeFile(root + "/a", "hello");
  writeFile(root + "/big", std::string(100000, 'b'));
  writeFile(root + "/empty", "");
  makeDir(root + "/d", 0755);
  writeFile(root + "/d/x", "x");
  writeFile(root + "/d/y", "yy");
  makeDir(root + "/d/sub", 0700);
  makeLink("a", root + "/link");
  makeLink("d", root + "/dirlink");
  makeLink("nowhere", root + "/dangling");
  makeLink("loop", root + "/loop");
}

bool insideFixture(std::string_view path) {
  if (path.find("..") != std::string_view::npos) return false;
  return path == kRoot ||
         (path.starts_with(kRoot) && path.size() > kRoot.size() && path[kRoot.size()] == '/');
}

// Whether a request may be sent: OPEN and LIST bodies that decode must name
// fixture paths only. (A body that does not decode is refused by the server
// with the same codec before it touches a file.)
bool allowed(uint8_t op, std::string_view body) {
  if (op == opcode::kOpen) {
    openRequest request;
    return !json::decode(body, request).ok() || insideFixture(request.Path);
  }
  if (op == opcode::kList || op == opcode::kListNames) {
    for (auto strings : {json::Strings::kReplaced, json::Strings::kExact}) {
      listRequest request;
      if (!json::decode(body, request, strings).ok()) continue;
      for (const std::string& path : request.Paths) {
        if (!insideFixture(path)) return false;
      }
    }
  }
  // Read either way: the session may have negotiated exact bytes.
  if (op == opcode::kListPage || op == opcode::kReadlink) {
    for (auto strings : {json::Strings::kReplaced, json::Strings::kExact}) {
      listPageRequest request;
      if (json::decode(body, request, strings).ok() && !insideFixture(request.Path)) return false;
    }
  }
  return true;
}

struct Request {
  uint64_t id;
  uint8_t op;
};

// The frames that the server will read in full, and whether the input is a
// clean sequence of whole frames. Gives false if a request may not be sent.
bool parseRequests(const uint8_t* data, size_t size, std::vector<Request>& requests) {
  size_t pos = 0;
  while (size - pos >= frameHeaderSize) {
    uint32_t length = getU32BE(data + pos);
    if (length > maxFramePayload || size - pos - frameHeaderSize < length) break;
    uint8_t op = data[pos + 12];
    std::string_view body(reinterpret_cast<const char*>(data + pos + frameHeaderSize), length);
    if (!allowed(op, body)) return false;
    requests.push_back({getU64BE(data + pos + 4), op});
    pos += frameHeaderSize + length;
  }
  return true;
}

bool isReplyOpcode(uint8_t op) {
  switch (op) {
    case opcode::kHelloReply:
    case opcode::kOpenReply:
    case opcode::kReadData:
    case opcode::kStatReply:
    case opcode::kListReply:
    case opcode::kCloseReply:
    case opcode::kError:
    case opcode::kPong:
    case opcode::kReadlinkReply:
    case opcode::kListPageReply:
    case opcode::kListNamesReply:
      return true;
    default:
      return false;
  }
}

template <class R>
void requireDecodes(std::string_view body) {
  R record;
  require(json::decode(body, record).ok());
}

void checkBody(uint8_t op, std::string_view body) {
  switch (op) {
    case opcode::kHelloReply:
      return requireDecodes<helloReply>(body);
    case opcode::kOpenReply:
      return requireDecodes<openReply>(body);
    case opcode::kStatReply:
      return requireDecodes<statReply>(body);
    case opcode::kListReply:
      return requireDecodes<listReply>(body);
    case opcode::kCloseReply:
      return requireDecodes<closeReply>(body);
    case opcode::kReadlinkReply:
      return requireDecodes<readlinkReply>(body);
    case opcode::kListPageReply:
      return requireDecodes<listPageReply>(body);
    case opcode::kListNamesReply:  // names and kinds read as a LIST reply
      return requireDecodes<listReply>(body);
    case opcode::kPong:
      return require(body.empty());
    case opcode::kReadData:
      require(body.size() >= dataHeaderSize);
      require(getU32BE(reinterpret_cast<const uint8_t*>(body.data())) ==
              body.size() - dataHeaderSize);
      require(static_cast<uint8_t>(body[4]) <= 1 && body[5] == 0 && body[6] == 0 && body[7] == 0);
      return;
    case opcode::kError: {
      errorReply error;
      require(json::decode(body, error).ok());
      require(error.Errno.size() >= 2 && error.Errno[0] == 'E');
      for (char c : error.Errno) require(c >= 'A' && c <= 'Z');
      return;
    }
  }
}

// Every reply frame in `out`, with the number of replies per request id.
std::map<uint64_t, size_t> checkReplies(const std::string& out) {
  std::map<uint64_t, size_t> replies;
  const auto* bytes = reinterpret_cast<const uint8_t*>(out.data());
  size_t pos = 0;
  while (pos < out.size()) {
    require(out.size() - pos >= frameHeaderSize);
    uint32_t length = getU32BE(bytes + pos);
    require(length <= maxFramePayload && out.size() - pos - frameHeaderSize >= length);
    uint8_t op = bytes[pos + 12];
    require(isReplyOpcode(op));
    ++replies[getU64BE(bytes + pos + 4)];
    checkBody(op, std::string_view(out).substr(pos + frameHeaderSize, length));
    pos += frameHeaderSize + length;
  }
  return replies;
}

std::string drain(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    require(n >= 0);
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace
}  // namespace peekfs

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  peekfs::makeFixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace peekfs;
  std::vector<Request> requests;
  if (!parseRequests(data, size, requests)) return -1;  // not worth keeping

  int in = memfd_create("session", MFD_CLOEXEC);
  require(in >= 0 && writeAll(in, {data, size}).ok() && lseek(in, 0, SEEK_SET) == 0);
  int out[2];
  require(pipe2(out, O_CLOEXEC) == 0);
  std::string output;
  std::thread reader([&] { output = drain(out[0]); });
  {
    std::unique_ptr<Server> server = NewServer(out[1]);
    (void)server->Serve(in);  // takes `in`
  }                           // waits for the requests still running
  ::close(out[1]);
  reader.join();
  ::close(out[0]);

  std::map<uint64_t, size_t> replies = checkReplies(output);
  std::map<uint64_t, size_t> expected;
  for (const Request& r : requests) {
    if (r.op != opcode::kPong) ++expected[r.id];
  }
  require(replies == expected);
  return 0;
}
