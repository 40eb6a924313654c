// Feeds arbitrary reply frames to the real client library: a transport
// that replays the frames of the input answers one of a few request
// sequences, and the client must decode, match and refuse whatever arrives
// without crashing, hanging or growing without bound. Checked besides: each
// call gives one outcome per path, and a file read delivers exactly the
// bytes it reports.
//
// Input: one byte choosing the request sequence, then reply records of
// [request id: 1 byte][opcode: 1 byte][payload length: 2 bytes, big-endian]
// [payload]. A record longer than what is left is a torn frame, which ends
// the stream as a torn frame ends a connection.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "client/lib/client.h"
#include "client/lib/transport.h"
#include "client/lib/write_behind.h"
#include "protocol/frame.h"

namespace peekfs::client {
namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// Every reply has arrived already, as on a connection whose helper wrote
// them all and closed its output: a reply is found by id, and a request
// that has none gets the end of the stream.
class ReplayTransport : public Transport {
 public:
  ReplayTransport(const uint8_t* data, size_t size) {
    size_t pos = 0;
    while (size - pos >= 4) {
      Frame frame;
      frame.RequestID = data[pos];
      frame.Opcode = data[pos + 1];
      size_t length = static_cast<size_t>(data[pos + 2] << 8 | data[pos + 3]);
      pos += 4;
      if (length > size - pos) {
        end_ = Status::UnexpectedEnd();
        return;
      }
      frame.Payload = Bytes::CopyOf(std::span(data + pos, length));
      replies_.push_back(std::move(frame));
      pos += length;
    }
    if (pos != size) end_ = Status::UnexpectedEnd();  // a torn header
  }

  uint64_t nextRequestId() override { return ++lastId_; }
  Status send(uint64_t requestId, uint8_t, std::span<const uint8_t>,
              std::chrono::milliseconds) override {
    require(requestId != 0 && requestId <= lastId_);
    return Status::Ok();
  }
  Result<Frame> await(uint64_t requestId, std::chrono::milliseconds) override {
    auto match = find(requestId);
    if (match == replies_.end()) return end_;
    Frame frame = std::move(*match);
    replies_.erase(match);
    return frame;
  }
  void abandon(uint64_t requestId) override {
    if (auto match = find(requestId); match != replies_.end()) replies_.erase(match);
  }

 private:
  std::deque<Frame>::iterator find(uint64_t requestId) {
    return std::find_if(replies_.begin(), replies_.end(),
                        [&](const Frame& f) { return f.RequestID == requestId; });
  }

  std::deque<Frame> replies_;
  Status end_ = Status::EndOfInput();
  uint64_t lastId_ = 0;
};

void checkListEach(Client& client, ListDetail detail) {
  std::vector<std::string> paths = {"/a", "/b", "/c"};
  auto results = client.listEach(paths, {}, detail);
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

// `behind`: through a sink that writes on a thread of its own.
void checkReadFile(Client& client, bool behind) {
  uint64_t seen = 0;
  ChunkSink count = [&](std::span<const uint8_t> data) {
    seen += data.size();
    return Status::Ok();
  };
  if (!behind) {
    auto read = client.readFile("/f", count, PipelineOptions{4, 3});
    if (read.ok()) require(read->bytes == seen);
    return;
  }
  std::unique_ptr<WriteBehindSink> sink = WriteBehindSink::start(-1, count);
  require(sink != nullptr);
  auto read = client.readFile("/f", *sink, PipelineOptions{4, 3});
  require(sink->finish().ok());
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
  ReplayTransport transport(data + 1, size - 1);
  Client client(transport, defaultRoute());
  (void)client.hello();
  require(client.window() >= 1 && client.window() <= kMaxInFlight);
  switch (data[0] % 7) {
    case 0:
      checkSingleCalls(client);
      break;
    case 1:
      checkList(client);
      break;
    case 2:
      checkListEach(client, ListDetail::kFull);
      break;
    case 5:
      checkListEach(client, ListDetail::kNames);
      break;
    case 3:
      checkStatEach(client);
      break;
    case 4:
      checkReadFile(client, false);
      break;
    case 6:
      checkReadFile(client, true);
      break;
  }
  return 0;
}
