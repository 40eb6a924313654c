// The statuses of the later entries of a large listing, taken on a thread of
// its own while LIST describes the earlier ones. The status calls are most
// of the time a LIST of a large directory takes, and the kernel takes two at
// once.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include "files/directory.h"

namespace peekfs {

// Listings smaller than this are described on one thread: below it, a
// thread's start costs about what it saves.
inline constexpr size_t kStatusesAheadFrom = 2048;

// Not safe for concurrent use (its own thread aside).
class StatusesAhead {
 public:
  // The heap bytes that the statuses of entries [from, size) take.
  static size_t bytesFor(size_t from, size_t size);

  // Starts taking the statuses of entries [from, listing.size()) of
  // `listing`; started() tells whether a thread could be had for it.
  // REQUIRES: from <= listing.size(); `listing` outlives this object.
  StatusesAhead(const DirectoryListing& listing, size_t from);
  // Stops taking them, and waits for the thread.
  ~StatusesAhead();
  StatusesAhead(const StatusesAhead&) = delete;
  StatusesAhead& operator=(const StatusesAhead&) = delete;

  bool started() const { return started_; }
  // The first entry whose status is taken here.
  size_t from() const { return from_; }
  // Entry i's status as listing.status(i, st) gives it (0, or the error
  // number); the first call waits for the thread to finish.
  // REQUIRES: started(), from <= i < listing.size().
  int status(size_t i, struct stat& st);

 private:
  struct Taken {
    EntryStatus status;
    int error = 0;
  };

  void run();
  void join();

  const DirectoryListing& listing_;
  const size_t from_;
  std::vector<Taken> taken_;  // entry from_ + k at k; written by the thread until joined
  std::atomic<bool> stop_{false};
  bool started_ = false;
  std::thread thread_;
};

}  // namespace peekfs
