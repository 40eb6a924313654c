// Small files fetched whole before they are opened. A tool that reads the
// files of a directory one after another (grep -r, diff -r, sha256sum *)
// would otherwise wait for an OPEN and a READ round trip per file; fetched
// ahead, the next files are in memory when the tool opens them, and the open
// and its reads need no round trip at all. One thread fetches the files in
// batches: the OPENs of a batch go out together, then its READs, then its
// CLOSEs, so a batch costs three round trips and a few thread switches
// whatever its size.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "client/lib/client.h"
#include "client/mount/attributes.h"
#include "client/mount/nodes.h"

namespace peekfs::mount {

// A file as one OPEN and one READ found it: all of its bytes.
struct WholeFile {
  RemoteAttr attr;  // from the OPEN; size is that of `content`
  std::string content;
};

struct FileAheadSettings {
  size_t batch = 8;                      // files fetched at once, at most
  int64_t maxFileSize = 128 * 1024;      // larger files are read as usual
  size_t maxHeld = 64;                   // fetched or queued files at most
  std::chrono::milliseconds keep{1000};  // how long a fetched file is believed
};

// Safe for concurrent use.
class FileAhead {
 public:
  // `onFailure` hears of every transport failure met while fetching.
  // REQUIRES: `client` outlives this object.
  FileAhead(client::Client& client, FileAheadSettings settings,
            std::function<void(const client::Error&)> onFailure);
  ~FileAhead();
  FileAhead(const FileAhead&) = delete;
  FileAhead& operator=(const FileAhead&) = delete;

  // Queues the regular files at `paths` for fetching; those already held,
  // queued or on their way, and all beyond the bound, are left out.
  void fetch(const std::vector<std::string>& paths);
  // The file fetched for `path`, awaited if it is on its way; nothing when
  // it was not fetched (or failed, or expired). Each fetch is taken once.
  std::optional<WholeFile> take(const std::string& path);
  // Fetches nothing more; waiting takes return nothing.
  void stop();
  // Lets go of the files fetched but not taken in time; gives how many.
  size_t dropStale(Clock::time_point now);

 private:
  struct Slot {
    enum class State { kQueued, kFetching, kDone, kFailed };
    State state = State::kQueued;
    WholeFile file;
    Clock::time_point expires;
  };

  void loop();
  // Fetches `paths` and settles their slots, each as soon as its READ is in.
  void fetchBatch(const std::vector<std::string>& paths);
  // The length of the READ that fetches the file `opened`.
  static uint32_t readLength(const openReply& opened);
  // Reads the file `opened` with a READ sent as `readId`: its content when
  // that READ found the whole of it.
  std::optional<WholeFile> wholeFrom(const openReply& opened, uint64_t readId);
  void settle(const std::string& path, std::optional<WholeFile> file);
  // REQUIRES: lock_ held.
  size_t dropExpired(Clock::time_point now);

  client::Client& client_;
  const FileAheadSettings settings_;
  const std::function<void(const client::Error&)> onFailure_;
  std::mutex lock_;
  std::condition_variable queued_;   // for the fetching thread
  std::condition_variable fetched_;  // for takes awaiting a fetch
  std::deque<std::string> queue_;
  std::unordered_map<std::string, Slot> slots_;
  size_t waiting_ = 0;  // takes awaiting a fetch
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace peekfs::mount
