#include "files/handles.h"

#include <utility>
#include <vector>

#include "base/io.h"

namespace peekfs {

SharedFile::~SharedFile() {
  // No read can be running: a running read holds a reference to this file.
  if (!released_) closeQuietly(fd_);
}

bool SharedFile::beginRead() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++activeReads_;
  return true;
}

void SharedFile::endRead() {
  bool release = false;
  {
    std::lock_guard lock(mu_);
    release = --activeReads_ == 0 && closed_ && !released_;
    if (release) released_ = true;
  }
  if (release) closeQuietly(fd_);
}

void SharedFile::close() {
  bool release = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    release = activeReads_ == 0;
    if (release) released_ = true;
  }
  if (release) closeQuietly(fd_);
}

bool sameRoute(const routeRequest& a, const routeRequest& b) {
  return a.Node == b.Node && a.Environment == b.Environment && a.Target == b.Target &&
         a.Container == b.Container;
}

uint64_t HandleTable::addHandle(std::shared_ptr<SharedFile> file, routeRequest route) {
  auto entry = std::make_shared<const handleEntry>(handleEntry{std::move(file), std::move(route)});
  uint64_t number = nextHandle_.fetch_add(1, std::memory_order_relaxed) + 1;
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(number, std::move(entry));
  return number;
}

std::shared_ptr<const handleEntry> HandleTable::findHandle(uint64_t number) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(number);
  return it == entries_.end() ? nullptr : it->second;
}

void HandleTable::dropHandle(uint64_t number) {
  std::shared_ptr<const handleEntry> dropped;  // released outside the lock
  std::lock_guard lock(mu_);
  auto it = entries_.find(number);
  if (it == entries_.end()) return;
  dropped = std::move(it->second);
  entries_.erase(it);
}

void HandleTable::closeAllHandles() {
  std::unordered_map<uint64_t, std::shared_ptr<const handleEntry>> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(entries_);
  }
  for (auto& [number, entry] : taken) entry->file->close();
}

}  // namespace peekfs
