#include "files/statuses_ahead.h"

#include <system_error>

namespace peekfs {

size_t StatusesAhead::bytesFor(size_t from, size_t size) {
  return (size - from) * sizeof(Taken);
}

StatusesAhead::StatusesAhead(const DirectoryListing& listing, size_t from)
    : listing_(listing), from_(from), taken_(listing.size() - from) {
  try {
    thread_ = std::thread([this] { run(); });
    started_ = true;
  } catch (const std::system_error&) {
    // No thread to be had: the caller takes the statuses itself.
  }
}

StatusesAhead::~StatusesAhead() {
  stop_.store(true, std::memory_order_relaxed);
  join();
}

void StatusesAhead::run() {
  struct stat st {};
  for (size_t i = from_; i < listing_.size(); ++i) {
    if (stop_.load(std::memory_order_relaxed)) return;
    Taken& taken = taken_[i - from_];
    taken.error = listing_.status(i, st);
    if (taken.error == 0) taken.status = EntryStatus::of(st);
  }
}

void StatusesAhead::join() {
  if (thread_.joinable()) thread_.join();
}

int StatusesAhead::status(size_t i, struct stat& st) {
  join();
  const Taken& taken = taken_[i - from_];
  if (taken.error == 0) st = taken.status.toStat();
  return taken.error;
}

}  // namespace peekfs
