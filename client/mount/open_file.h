// One open remote file: reads at the kernel's offsets, with read-ahead. When
// the kernel reads sequentially, several large READs are kept in flight ahead
// of it, so that a stream is not idle for a round trip per kernel read.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/lib/client.h"

namespace peekfs::mount {

struct ReadAhead {
  uint32_t chunkSize = 1 << 20;  // bytes per READ sent ahead
  size_t depth = 4;              // READs kept in flight ahead of the reader
};

// The bytes of one read, in order: `pieces` (which point into buffers that
// `keep` holds alive), then `rest`.
struct ReadData {
  std::vector<std::shared_ptr<const void>> keep;
  std::vector<std::span<const uint8_t>> pieces;
  std::string rest;
  size_t size() const;
};

// Safe for concurrent use: the kernel may read one file from several threads.
class OpenFile {
 public:
  // REQUIRES: `client` outlives this object.
  OpenFile(client::Client& client, uint64_t handle, int64_t sizeAtOpen, ReadAhead ahead = {});
  // A file already read whole: reads are answered from `content`, and
  // there is no handle to close.
  OpenFile(client::Client& client, std::string content);
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  // Asks for the first `length` bytes now, before the kernel does: most
  // files are read from the start right after they are opened.
  void readStart(uint32_t length);
  // The bytes at [offset, offset + size); fewer only where the file ends.
  client::Outcome<ReadData> read(uint64_t offset, uint32_t size);
  // The whole file, when it was fetched before it was opened; else null.
  const std::string* whole() const { return whole_.get(); }
  // Waits for the READs still in flight (so that no reply is left
  // unclaimed), then closes the handle.
  client::Outcome<closeReply> close();

 private:
  struct Pending;
  using Lock = std::unique_lock<std::mutex>;

  client::Outcome<std::string> direct(uint64_t offset, uint32_t size);
  client::Outcome<ReadData> fromAhead(Lock& lock, uint64_t offset, uint32_t size);
  // Sends READs until the window reaches `until` (or the known end).
  void extend(uint64_t from, uint64_t until);
  // Sends one READ ahead and adds it to the window.
  void sendAhead(uint64_t offset, uint32_t length);
  // Makes `p` hold its reply, awaiting it here or waiting for the thread that does.
  void settle(Lock& lock, const std::shared_ptr<Pending>& p);
  void drainAll(Lock& lock);
  void dropBefore(Lock& lock, uint64_t offset);
  bool covers(uint64_t offset) const;

  client::Client& client_;
  const uint64_t handle_;
  const uint64_t sizeAtOpen_;
  const ReadAhead ahead_;

  std::mutex lock_;
  std::condition_variable settled_;
  std::deque<std::shared_ptr<Pending>> window_;  // contiguous, in file order
  uint64_t lastEnd_ = 0;                         // where the previous read ended
  int streak_ = 0;                               // sequential reads in a row
  bool endSent_ = false;                         // a READ in the window reached the end
  std::optional<client::Error> broken_;          // the connection failed
  // The whole file, when it was fetched; shared with the reads that point
  // into it, since the kernel may release the file before such a read's
  // reply has been written.
  std::shared_ptr<const std::string> whole_;
};

}  // namespace peekfs::mount
