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

// Takes the replies still in flight after the end or a failure.
class DropSink : public DataSink {
 public:
  Status write(std::span<const uint8_t>) override { return Status::Ok(); }
};

class FunctionSink : public DataSink {
 public:
  explicit FunctionSink(const ChunkSink& f) : f_(f) {}
  Status write(std::span<const uint8_t> data) override { return f_(data); }

 private:
  const ChunkSink& f_;
};

class PipelinedReader {
 public:
  PipelinedReader(Client& client, uint64_t handle, DataSink& sink, PipelineOptions options)
      : client_(client),
        handle_(handle),
        sink_(sink),
        chunkSize_(std::clamp<uint32_t>(options.chunkSize, 1, maxReadLength)),
        depth_(std::clamp<size_t>(options.depth, 1, static_cast<size_t>(client.window()))),
        nextOffset_(options.offset),
        end_(options.length && *options.length <= UINT64_MAX - options.offset
                 ? options.offset + *options.length
                 : UINT64_MAX) {}

  Outcome<uint64_t> run() {
    if (std::optional<Error> broken = topUp()) return *broken;
    while (!inFlight_.empty()) {
      PendingRead read = inFlight_.front();
      inFlight_.pop_front();
      // After the end or a failure the replies still in flight are only drained.
      bool wanted = !failure_ && !endOfFile_;
      DropSink drop;
      Outcome<Delivered> got = client_.awaitReadInto(read.id, wanted ? sink_ : drop);
      if (!got.ok() && got.error().isTransport()) return got.error();
      if (wanted) take(read, got);
      if (std::optional<Error> broken = topUp()) return *broken;
    }
    if (failure_) return *failure_;
    return delivered_;
  }

 private:
  // Keeps depth_ READs in flight until the end or a failure was seen.
  std::optional<Error> topUp() {
    while (!failure_ && !endOfFile_ && inFlight_.size() < depth_ && nextOffset_ < end_) {
      auto length = static_cast<uint32_t>(std::min<uint64_t>(chunkSize_, end_ - nextOffset_));
      Outcome<uint64_t> id = client_.sendRead(handle_, nextOffset_, length);
      if (!id.ok()) return id.error();
      inFlight_.push_back({*id, nextOffset_, length});
      nextOffset_ += length;
    }
    return std::nullopt;
  }

  // Counts what a reply delivered; false once the reading has failed.
  bool count(const Outcome<Delivered>& got) {
    if (!got.ok()) {
      failure_ = got.error();
      return false;
    }
    delivered_ += got->length;
    return true;
  }

  void take(const PendingRead& read, const Outcome<Delivered>& got) {
    if (!count(got)) return;
    endOfFile_ = got->endOfFile;
    if (!endOfFile_ && got->length < read.length) {
      fillGap(read.offset + got->length, read.length - got->length);
    }
  }

  // A READ that came back short without reaching the end (the file changed
  // meanwhile) leaves a hole before the reads already in flight: fill it now.
  void fillGap(uint64_t offset, uint32_t length) {
    while (length > 0 && !failure_ && !endOfFile_) {
      Outcome<uint64_t> id = client_.sendRead(handle_, offset, length);
      if (!id.ok()) {
        failure_ = id.error();
        return;
      }
      Outcome<Delivered> got = client_.awaitReadInto(*id, sink_);
      if (!count(got)) return;
      endOfFile_ = got->endOfFile || got->length == 0;
      offset += got->length;
      length -= got->length;
    }
  }

  Client& client_;
  uint64_t handle_;
  DataSink& sink_;
  uint32_t chunkSize_;
  size_t depth_;
  std::deque<PendingRead> inFlight_;
  uint64_t nextOffset_;
  uint64_t end_;  // no READ goes past it
  uint64_t delivered_ = 0;
  bool endOfFile_ = false;
  std::optional<Error> failure_;
};

}  // namespace

Outcome<uint64_t> Client::readAll(uint64_t handle, DataSink& sink, PipelineOptions options) {
  return PipelinedReader(*this, handle, sink, options).run();
}

Outcome<uint64_t> Client::readAll(uint64_t handle, const ChunkSink& sink, PipelineOptions options) {
  FunctionSink adapter(sink);
  return readAll(handle, adapter, options);
}

Outcome<uint64_t> Client::readAllTo(uint64_t handle, int fd, PipelineOptions options) {
  DescriptorSink sink(fd);
  return readAll(handle, sink, options);
}

Outcome<FileRead> Client::readFile(std::string_view path, DataSink& sink, PipelineOptions options) {
  Outcome<openReply> opened = open(path);
  if (!opened.ok()) return opened.error();
  Outcome<uint64_t> bytes = readAll(opened->Handle, sink, options);
  if (!bytes.ok() && bytes.error().isTransport()) return bytes.error();
  Outcome<closeReply> closed = close(opened->Handle);
  if (!bytes.ok()) return bytes.error();
  if (!closed.ok()) return closed.error();
  return FileRead{*opened, bytes.value()};
}

Outcome<FileRead> Client::readFile(std::string_view path, const ChunkSink& sink,
                                   PipelineOptions options) {
  FunctionSink adapter(sink);
  return readFile(path, adapter, options);
}

Outcome<FileRead> Client::readFileTo(std::string_view path, int fd, PipelineOptions options) {
  DescriptorSink sink(fd);
  return readFile(path, sink, options);
}

}  // namespace peekfs::client
