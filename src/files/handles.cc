/*
 * Maps handle numbers to open files and delays closing a descriptor until no read uses it.
 * addHandle stores a file with a shared copy of its route, findHandle lends the entry out, and
 * takeHandle removes it, leaving the close to its caller. The table's lock guards entries and
 * route counts together; each file has its own lock for its read count and closed state.
 */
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
    // With two reads running, close() only sets closed_; the first endRead() leaves a count of 1,
    // and the second reaches 0 and releases. Setting released_ under the lock keeps the descriptor
    // from being closed twice.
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

namespace {

size_t hashRoute(const routeRequest& route) {
  size_t hash = 0;
  for (const std::string* part :
       {&route.Node, &route.Environment, &route.Target, &route.Container}) {
    hash = hash * 1000003u ^ std::hash<std::string>{}(*part);
  }
  return hash;
}

}  // namespace

std::shared_ptr<const routeRequest> HandleTable::internRoute(size_t hash,
                                                             const routeRequest& route) {
  auto [begin, end] = routes_.equal_range(hash);
  for (auto it = begin; it != end; ++it) {
    // Different routes can share a hash, so the strings decide.
    if (sameRoute(*it->second.route, route)) {
      ++it->second.handles;
      return it->second.route;
    }
  }
  auto shared = std::make_shared<const routeRequest>(route);
  routes_.emplace(hash, RouteUse{shared, 1});
  return shared;
}

void HandleTable::releaseRoute(const handleEntry& entry) {
  auto [begin, end] = routes_.equal_range(entry.routeHash);
  for (auto it = begin; it != end; ++it) {
    // Comparing pointers is enough, because internRoute gave the entry this very copy.
    if (it->second.route != entry.route) continue;
    if (--it->second.handles == 0) routes_.erase(it);
    return;
  }
}

uint64_t HandleTable::addHandle(std::shared_ptr<SharedFile> file, const routeRequest& route) {
  size_t hash = hashRoute(route);  // outside the lock: route strings may be long
  auto entry = std::make_shared<handleEntry>();
  entry->file = std::move(file);
  entry->routeHash = hash;
  uint64_t number = nextHandle_.fetch_add(1, std::memory_order_relaxed) + 1;
  std::lock_guard lock(mu_);
  entry->route = internRoute(hash, route);
  entries_.insert_or_assign(number, std::move(entry));
  return number;
}

std::shared_ptr<const handleEntry> HandleTable::findHandle(uint64_t number) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(number);
  return it == entries_.end() ? nullptr : it->second;
}

HandleTable::Taken HandleTable::takeHandle(uint64_t number, const routeRequest& route) {
  Taken taken;
  std::lock_guard lock(mu_);
  auto it = entries_.find(number);
  if (it == entries_.end()) return taken;
  if (!sameRoute(*it->second->route, route)) {
    taken.otherRoute = true;
    return taken;
  }
  taken.entry = std::move(it->second);
  entries_.erase(it);
  // The taken entry still holds its route, so the strings outlive the table's copy.
  releaseRoute(*taken.entry);
  return taken;
}

void HandleTable::closeAllHandles() {
  std::unordered_map<uint64_t, std::shared_ptr<const handleEntry>> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(entries_);
    routes_.clear();
  }
  // Files are closed after the table's lock is released; a descriptor with reads still running is
  // released by the last endRead().
  for (auto& [number, entry] : taken) entry->file->close();
}

}  // namespace peekfs
