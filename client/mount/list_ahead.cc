/*
 * A single background thread takes directories off a queue, lists a few per request through the
 * client and puts the results into the shared listing cache. Callers add work at either end of the
 * queue, and a walk entry brings in its subdirectories once its own listing has arrived. One mutex
 * guards the queue, the set of paths in flight and the stop flag; one condition variable announces
 * changes to them.
 */
#include "client/mount/list_ahead.h"

#include <vector>

namespace peekfs::mount {
namespace {

// Directories waiting to be listed ahead at most; more are not queued.
constexpr size_t kMaxQueued = 4096;
// Directories listed ahead per LIST. A tool that opens a directory still
// queued waits for the LIST that holds it: small LISTs keep that wait short
// (a LIST of 64 directories of 100 entries takes the helper some 25 ms).
constexpr size_t kBatch = 8;

}  // namespace

ListAhead::ListAhead(client::Client& client, ListingCache& listings, std::chrono::milliseconds keep,
                     std::function<void(const client::Error&)> onFailure)
    : client_(client), listings_(listings), keep_(keep), onFailure_(std::move(onFailure)) {
  // Started in the body, once every member the loop uses has been initialised.
  thread_ = std::thread([this] { loop(); });
}

ListAhead::~ListAhead() {
  stop();
  thread_.join();
}

void ListAhead::stop() {
  {
    std::lock_guard guard(lock_);
    stop_ = true;
    // A LIST already sent still runs to its end, and its paths stay in busy_ until then.
    queue_.clear();
  }
  changed_.notify_all();
}

void ListAhead::walkFrom(const std::string& path, int64_t size) {
  if (size > kMaxListAheadDirSize) return;
  {
    std::lock_guard guard(lock_);
    if (stop_) return;
    queue_.push_back({path, size, true});
  }
  changed_.notify_all();
}

void ListAhead::listSoon(const std::string& path, int64_t size) {
  if (size > kMaxListAheadDirSize) return;
  {
    std::lock_guard guard(lock_);
    if (stop_ || busy_.contains(path)) return;
    // Goes to the front, so the latest request is served first. A path queued twice is sorted out
    // in loop().
    queue_.push_front({path, size, false});
  }
  changed_.notify_all();
}

bool ListAhead::queueChildren(const std::string& dir, const Listing& listing) {
  std::lock_guard guard(lock_);
  if (stop_) return false;
  Clock::time_point now = Clock::now();
  bool all = true;
  for (const listEntry& e : listing.entries) {
    // Directories over the size limit are skipped without clearing the result, which turns false
    // only when the queue is full.
    if (!isDirectoryWord(e.Mode) || e.Size > kMaxListAheadDirSize) continue;
    if (queue_.size() >= kMaxQueued) {
      all = false;
      continue;
    }
    std::string path = childPath(dir, e.Name);
    if (busy_.contains(path) || listings_.get(path, now)) continue;
    // walk stays false here, so a walk goes one level down and does not recurse by itself.
    queue_.push_back({std::move(path), e.Size});
  }
  changed_.notify_all();
  return all;
}

void ListAhead::awaitListed(const std::string& path) {
  std::unique_lock lock(lock_);
  changed_.wait(lock, [&] { return !busy_.contains(path); });
}

bool ListAhead::awaitIdle(Clock::time_point deadline) {
  std::unique_lock lock(lock_);
  // A stop also counts as idle, so waiters are not held until the deadline.
  return changed_.wait_until(lock, deadline,
                             [&] { return stop_ || (queue_.empty() && busy_.empty()); });
}

void ListAhead::loop() {
  std::unique_lock lock(lock_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    std::vector<std::string> batch;
    std::vector<int64_t> sizes;
    std::vector<bool> walks;
    while (!queue_.empty() && batch.size() < kBatch) {
      Queued next = std::move(queue_.front());
      queue_.pop_front();
      // The tool may have listed it itself meanwhile.
      if (listings_.get(next.path, Clock::now())) continue;
      // A path queued twice fails the second insert and is dropped. With 20 distinct unlisted
      // paths queued, the rounds take 8, 8 and 4.
      if (busy_.insert(next.path).second) {
        batch.push_back(std::move(next.path));
        sizes.push_back(next.size);
        walks.push_back(next.walk);
      }
    }
    // Callers can queue during the round trip, and queueChildren() below takes this same mutex.
    lock.unlock();
    // The sizes keep each LIST's reply small.
    std::vector<client::Outcome<listResult>> results = client_.listEach(batch, sizes);
    for (size_t i = 0; i < results.size(); ++i) {
      if (results[i].ok()) {
        std::shared_ptr<const Listing> fresh = makeListing(std::move(results[i]->Entries));
        listings_.put(batch[i], fresh, Clock::now() + keep_);
        if (walks[i] && queueChildren(batch[i], *fresh)) fresh->aheadQueued = true;
      } else if (results[i].error().isTransport()) {
        onFailure_(results[i].error());
      }
    }
    lock.lock();
    // Erased only after the listings are in the cache, so a thread leaving awaitListed() can find
    // a successful one there. Failed paths are erased too, which keeps their waiters from hanging.
    for (const std::string& path : batch) busy_.erase(path);
    changed_.notify_all();
  }
}

}  // namespace peekfs::mount
