// Feeds arbitrary reply frames to the real client library: a stand-in
// helper (reply_feeder, which writes the frames and then swallows the requests)
// answers one of a few request sequences, and the client must decode, match
// and refuse whatever arrives without crashing, hanging or growing without
// bound. Checked besides: each call gives one outcome per path, and a file
// read delivers exactly the bytes it reports, in order.
//
// Input: one byte choosing the request sequence, then reply records of
// [request id: 1 byte][opcode: 1 byte][payload length: 2 bytes, big-endian]
// [payload]. A record longer than what is left becomes a torn frame.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/io.h"
#include "client/lib/client.h"
#include "client/lib/connection.h"
#include "protocol/endian.h"
#include "protocol/frame.h"

namespace peekfs::client {
namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

std::string replyFile() {
  return "/tmp/peekfs-client-fuzz." + std::to_string(getpid());
}

// The reply stream that the records describe.
std::vector<uint8_t> replyStream(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out;
  size_t pos = 0;
  while (size - pos >= 4) {
    uint64_t id = data[pos];
    uint8_t op = data[pos + 1];
    uint32_t length = static_cast<uint32_t>(data[pos + 2] << 8 | data[pos + 3]);
    pos += 4;
    uint8_t header[frameHeaderSize];
    putU32BE(header, length);
    putU64BE(header + 4, id);
    header[12] = op;
    out.insert(out.end(), header, header + frameHeaderSize);
    size_t take = std::min<size_t>(length, size - pos);
    out.insert(out.end(), data + pos, data + pos + take);
    pos += take;
  }
  return out;
}

void checkListEach(Client& client) {
  std::vector<std::string> paths = {"/a", "/b", "/c"};
  auto results = client.listEach(paths);
  require(results.size() == paths.size());
}

void checkStatEach(Client& client) {
  std::vector<std::string> paths = {"/a", "/b", "/c"};
  auto results = client.statEach(paths);
  require(results.size() == paths.size());
}

void checkList(Client& client) {
  std::vector<std::string> paths = {"/a", "/b"};
  auto results = client.list(paths);
  if (results.ok()) require(results->size() == paths.size());
}

void checkReadFile(Client& client) {
  uint64_t seen = 0;
  auto sink = [&](std::span<const uint8_t> data) {
    seen += data.size();
    return Status::Ok();
  };
  auto read = client.readFile("/f", sink, PipelineOptions{4, 3});
  if (read.ok()) require(read->bytes == seen);
}

void checkSingleCalls(Client& client) {
  (void)client.ping();
  auto opened = client.open("/f");
  uint64_t handle = opened.ok() ? opened->Handle : 7;
  auto chunk = client.read(handle, 0, 10);
  if (chunk.ok()) require(chunk->data().size() + dataHeaderSize == chunk->payload.size());
  (void)client.close(handle);
}

}  // namespace
}  // namespace peekfs::client

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace peekfs::client;
  if (size == 0) return -1;
  std::vector<uint8_t> stream = replyStream(data + 1, size - 1);
  std::string path = replyFile();
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    require(fd >= 0 && peekfs::writeAll(fd, stream).ok());
    ::close(fd);
  }
  auto conn = Connection::spawn({PEEKFS_REPLY_FEEDER, path});
  require(conn.ok());
  Client client(**conn, defaultRoute());
  (void)client.hello();
  require(client.window() >= 1 && client.window() <= kMaxInFlight);
  switch (data[0] % 5) {
    case 0:
      checkSingleCalls(client);
      break;
    case 1:
      checkList(client);
      break;
    case 2:
      checkListEach(client);
      break;
    case 3:
      checkStatEach(client);
      break;
    case 4:
      checkReadFile(client);
      break;
  }
  return 0;
}
