// The inode numbers handed to the kernel and what each stands for, and the
// directory listings kept for the cache time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/mount/attributes.h"
#include "protocol/messages.h"

namespace peekfs::mount {

using Clock = std::chrono::steady_clock;

inline constexpr uint64_t kRootIno = 1;

// The remote path for `name` in directory `dir`.
std::string childPath(std::string_view dir, std::string_view name);

struct NodeView {
  std::string path;
  uint64_t parent = kRootIno;  // the root is its own parent
  RemoteAttr attr;
  bool attrFresh = false;  // attr is younger than the cache time-out
};

// Inode numbers are never reused. A node lives while the kernel holds a
// reference to it (each lookup counts one, each forget drops some), so the
// table grows only with what the kernel keeps. Safe for concurrent use.
class NodeTable {
 public:
  // The root never goes away and is always shown as a directory.
  NodeTable(std::string rootPath, const RemoteAttr& rootAttr);

  // The node for `name` in directory `parent`, with one more kernel
  // reference and `attr` as its attributes until `expires`. A name whose
  // file changed its type gets a fresh number. Gives 0 when `parent` is unknown.
  uint64_t remember(uint64_t parent, std::string_view name, const RemoteAttr& attr,
                    Clock::time_point expires);
  void forget(uint64_t ino, uint64_t count);
  std::optional<NodeView> find(uint64_t ino, Clock::time_point now);
  void setAttr(uint64_t ino, const RemoteAttr& attr, Clock::time_point expires);
  enum class Reopened { kFirstOpen, kSameContent, kChangedContent };
  // How an open of `ino` that found `attr` compares with the previous open:
  // the kernel may keep the pages it cached when size and mtime are the same
  // as then, and has none yet at the first open. Records them for the next.
  Reopened noteOpen(uint64_t ino, const RemoteAttr& attr);

 private:
  struct Node {
    std::string path;
    std::string key;  // in byName_, empty for the root
    uint64_t parent = kRootIno;
    uint64_t lookups = 0;
    RemoteAttr attr;
    Clock::time_point expires;
    bool opened = false;  // openedSize and openedMtime are set
    int64_t openedSize = 0;
    int64_t openedMtime = 0;
  };

  std::mutex lock_;
  std::unordered_map<uint64_t, Node> nodes_;
  std::unordered_map<std::string, uint64_t> byName_;  // parent number, '/', name
  uint64_t next_ = kRootIno + 1;
};

// A directory's entries as the kernel may see them: usable names only, each
// once, sorted by bytes.
struct Listing {
  std::vector<listEntry> entries;
  // Its subdirectories were queued for listing ahead.
  mutable std::atomic<bool> aheadQueued{false};
  const listEntry* find(std::string_view name) const;
};

std::shared_ptr<const Listing> makeListing(std::vector<listEntry> entries);

// Listings by remote path, each kept until its time-out; the oldest go first
// once the entries held pass a bound. Safe for concurrent use.
class ListingCache {
 public:
  explicit ListingCache(size_t maxEntries) : maxEntries_(maxEntries) {}

  std::shared_ptr<const Listing> get(const std::string& path, Clock::time_point now);
  void put(const std::string& path, std::shared_ptr<const Listing> listing,
           Clock::time_point expires);

 private:
  struct Slot {
    std::shared_ptr<const Listing> listing;
    Clock::time_point expires;
    std::list<std::string>::iterator age;
  };
  void erase(std::unordered_map<std::string, Slot>::iterator it);

  size_t maxEntries_;
  std::mutex lock_;
  std::unordered_map<std::string, Slot> slots_;
  std::list<std::string> oldestFirst_;
  size_t entries_ = 0;
};

}  // namespace peekfs::mount
