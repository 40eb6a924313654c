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
  routeRequest route;  // the route of the OPEN, copied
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
  uint64_t addHandle(std::shared_ptr<SharedFile> file, routeRequest route);
  // The entry, or null when `number` is not open. The entry stays usable after
  // another task drops it.
  std::shared_ptr<const handleEntry> findHandle(uint64_t number) const;
  // Takes the entry out of the table, if it is still there; does not close it.
  void dropHandle(uint64_t number);
  // Removes every entry and closes its file.
  void closeAllHandles();

 private:
  std::atomic<uint64_t> nextHandle_{0};
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<const handleEntry>> entries_;  // guarded by mu_
};

}  // namespace peekfs
