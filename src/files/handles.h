// The handle table: handle numbers issued by OPEN, each bound to its open file
// and to the route that opened it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "protocol/messages.h"

namespace peekfs {

// An open file shared by the table entry and the reads running on it.
//
// Closing marks the file closed at once; the descriptor itself is released
// only when the last running read has ended, so its number can never be
// reused by another open() while a read still uses it.
// Safe for concurrent use.
class SharedFile {
 public:
  // Takes ownership of `fd`, opened for `path`.
  SharedFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~SharedFile();
  SharedFile(const SharedFile&) = delete;
  SharedFile& operator=(const SharedFile&) = delete;

  // The path as OPEN was given it.
  const std::string& path() const { return path_; }

  // Registers a running read. False when the file is already closed, and then
  // no read may be made.
  [[nodiscard]] bool beginRead();
  // REQUIRES: a beginRead() that returned true and has not been ended.
  void endRead();
  // REQUIRES: inside beginRead()/endRead(). The descriptor stays valid until endRead().
  int fd() const { return fd_; }

  // Marks the file closed; a second call does nothing.
  void close();

 private:
  const int fd_;
  const std::string path_;
  std::mutex mu_;
  bool closed_ = false;    // guarded by mu_
  bool released_ = false;  // guarded by mu_: fd_ was given back to the system
  int activeReads_ = 0;    // guarded by mu_
};

// Holds a read registration for its scope.
class ReadLease {
 public:
  explicit ReadLease(SharedFile& file) : file_(file), held_(file.beginRead()) {}
  ~ReadLease() {
    if (held_) file_.endRead();
  }
  ReadLease(const ReadLease&) = delete;
  ReadLease& operator=(const ReadLease&) = delete;
  // False when the file was closed before the read began.
  bool held() const { return held_; }

 private:
  SharedFile& file_;
  const bool held_;
};

struct handleEntry {
  std::shared_ptr<SharedFile> file;
  // The route of the OPEN. Handles opened under the same route share one copy,
  // so a handle costs bytes however long the route strings are.
  std::shared_ptr<const routeRequest> route;
  size_t routeHash = 0;
};

// True when all four route strings are equal byte for byte.
bool sameRoute(const routeRequest& a, const routeRequest& b);

// Handle numbers start at 1 and are never reused within a process.
// Safe for concurrent use.
class HandleTable {
 public:
  HandleTable() = default;
  ~HandleTable() { closeAllHandles(); }
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // Stores the entry under a fresh number and gives the number.
  uint64_t addHandle(std::shared_ptr<SharedFile> file, const routeRequest& route);
  // The entry, or null when `number` is not open. The entry stays usable after
  // another task drops it.
  std::shared_ptr<const handleEntry> findHandle(uint64_t number) const;

  struct Taken {
    std::shared_ptr<const handleEntry> entry;  // null when not taken
    bool otherRoute = false;                   // the handle is open under another route
  };
  // Finds the entry, checks that it was opened under `route`, and takes it
  // out of the table, all under one lock: of several concurrent calls for one
  // handle, exactly one gets the entry. Does not close the file.
  Taken takeHandle(uint64_t number, const routeRequest& route);
  // Removes every entry and closes its file.
  void closeAllHandles();

 private:
  struct RouteUse {
    std::shared_ptr<const routeRequest> route;
    size_t handles = 0;  // entries in the table that share `route`
  };
  // REQUIRES: mu_ held.
  std::shared_ptr<const routeRequest> internRoute(size_t hash, const routeRequest& route);
  void releaseRoute(const handleEntry& entry);

  std::atomic<uint64_t> nextHandle_{0};
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<const handleEntry>> entries_;  // guarded by mu_
  std::unordered_multimap<size_t, RouteUse> routes_;  // by hash of the route; guarded by mu_
};

}  // namespace peekfs
