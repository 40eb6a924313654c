// The pipelined whole-file reader. Over a slow transport one READ at a time
// leaves the pipe idle for a round trip per chunk; keeping several in flight
// hides that latency, and the helper serves them concurrently.
#include <algorithm>
#include <deque>
#include <optional>

#include "client/lib/client.h"

namespace peekfs::client {
namespace {

struct PendingRead {
  uint64_t id = 0;
  uint64_t offset = 0;
  uint32_t length = 0;
};

class PipelinedReader {
 public:
  PipelinedReader(Client& client, uint64_t handle, const ChunkSink& sink, PipelineOptions options)
      : client_(client),
        handle_(handle),
        sink_(sink),
        chunkSize_(std::clamp<uint32_t>(options.chunkSize, 1, maxReadLength)),
        depth_(std::clamp<size_t>(options.depth, 1, static_cast<size_t>(client.window()))) {}

  Outcome<uint64_t> run() {
    if (std::optional<Error> broken = topUp()) return *broken;
    while (!inFlight_.empty()) {
      PendingRead read = inFlight_.front();
      inFlight_.pop_front();
      Outcome<Chunk> chunk = client_.awaitRead(read.id);
      if (!chunk.ok() && chunk.error().isTransport()) return chunk.error();
      // After the end or a failure the replies still in flight are only drained.
      if (!failure_ && !endOfFile_) take(read, chunk);
      if (std::optional<Error> broken = topUp()) return *broken;
    }
    if (failure_) return *failure_;
    return delivered_;
  }

 private:
  // Keeps depth_ READs in flight until the end or a failure was seen.
  std::optional<Error> topUp() {
    while (!failure_ && !endOfFile_ && inFlight_.size() < depth_) {
      Outcome<uint64_t> id = client_.sendRead(handle_, nextOffset_, chunkSize_);
      if (!id.ok()) return id.error();
      inFlight_.push_back({*id, nextOffset_, chunkSize_});
      nextOffset_ += chunkSize_;
    }
    return std::nullopt;
  }

  void take(const PendingRead& read, const Outcome<Chunk>& chunk) {
    if (!chunk.ok()) {
      failure_ = chunk.error();
      return;
    }
    size_t got = chunk->data().size();
    if (!deliver(chunk->data())) return;
    endOfFile_ = chunk->endOfFile;
    if (!endOfFile_ && got < read.length) {
      fillGap(read.offset + got, static_cast<uint32_t>(read.length - got));
    }
  }

  bool deliver(std::span<const uint8_t> data) {
    if (data.empty()) return true;
    if (Status s = sink_(data); !s.ok()) {
      failure_ = Error::local(std::move(s));
      return false;
    }
    delivered_ += data.size();
    return true;
  }

  // A READ that came back short without reaching the end (the file changed
  // meanwhile) leaves a hole before the reads already in flight: fill it now.
  void fillGap(uint64_t offset, uint32_t length) {
    while (length > 0 && !failure_ && !endOfFile_) {
      Outcome<Chunk> chunk = client_.read(handle_, offset, length);
      if (!chunk.ok()) {
        failure_ = chunk.error();
        return;
      }
      size_t got = chunk->data().size();
      if (!deliver(chunk->data())) return;
      endOfFile_ = chunk->endOfFile || got == 0;
      offset += got;
      length -= static_cast<uint32_t>(got);
    }
  }

  Client& client_;
  uint64_t handle_;
  const ChunkSink& sink_;
  uint32_t chunkSize_;
  size_t depth_;
  std::deque<PendingRead> inFlight_;
  uint64_t nextOffset_ = 0;
  uint64_t delivered_ = 0;
  bool endOfFile_ = false;
  std::optional<Error> failure_;
};

}  // namespace

Outcome<uint64_t> Client::readAll(uint64_t handle, const ChunkSink& sink, PipelineOptions options) {
  return PipelinedReader(*this, handle, sink, options).run();
}

Outcome<FileRead> Client::readFile(std::string_view path, const ChunkSink& sink,
                                   PipelineOptions options) {
  Outcome<openReply> opened = open(path);
  if (!opened.ok()) return opened.error();
  Outcome<uint64_t> bytes = readAll(opened->Handle, sink, options);
  if (!bytes.ok() && bytes.error().isTransport()) return bytes.error();
  Outcome<closeReply> closed = close(opened->Handle);
  if (!bytes.ok()) return bytes.error();
  if (!closed.ok()) return closed.error();
  return FileRead{*opened, bytes.value()};
}

}  // namespace peekfs::client
