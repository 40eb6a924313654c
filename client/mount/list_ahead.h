// Directories listed in the background before a tool asks for them: when a
// directory is listed, its subdirectories are queued and listed a few per
// LIST on a thread of its own, so that a recursive walk (find, ls -R,
// grep -r, du) finds the next level listed already.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "client/lib/client.h"
#include "client/mount/nodes.h"

namespace peekfs::mount {

// Directories reported larger than this are listed only when asked for.
inline constexpr int64_t kMaxListAheadDirSize = 256 * 1024;

// Safe for concurrent use.
class ListAhead {
 public:
  // Puts what it lists into `listings`, believed for `keep`; `onFailure`
  // hears of every transport failure met.
  // REQUIRES: `client` and `listings` outlive this object.
  ListAhead(client::Client& client, ListingCache& listings, std::chrono::milliseconds keep,
            std::function<void(const client::Error&)> onFailure);
  // Stops, and waits for a LIST in progress.
  ~ListAhead();
  ListAhead(const ListAhead&) = delete;
  ListAhead& operator=(const ListAhead&) = delete;

  // Queues the directory `path` (of reported size `size`), and its
  // subdirectories once it is listed.
  void walkFrom(const std::string& path, int64_t size);
  // Queues the subdirectories of `dir`, whose listing is `listing`. Gives
  // whether all of them were queued (or listed already).
  bool queueChildren(const std::string& dir, const Listing& listing);
  // Lists the directory `path` (of reported size `size`) before those
  // queued, without its subdirectories: names are being looked up in it.
  void listSoon(const std::string& path, int64_t size);
  // Waits while `path` is being listed here: asking again would list it twice.
  void awaitListed(const std::string& path);
  // Waits until nothing is queued or being listed, or until `deadline`;
  // gives whether that came first.
  bool awaitIdle(Clock::time_point deadline);
  // Lists nothing more.
  void stop();

 private:
  struct Queued {
    std::string path;
    int64_t size = 0;   // as its parent's listing reported it
    bool walk = false;  // its subdirectories follow once it is listed
  };

  void loop();

  client::Client& client_;
  ListingCache& listings_;
  const std::chrono::milliseconds keep_;
  const std::function<void(const client::Error&)> onFailure_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Queued> queue_;
  std::unordered_set<std::string> busy_;  // being listed now
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace peekfs::mount
