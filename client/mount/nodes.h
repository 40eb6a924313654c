// The inode numbers handed to the kernel and what each stands for, and the
// directory listings kept for the cache time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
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

// A name the kernel holds: `name` in the directory of node `parent`.
struct Dentry {
  uint64_t parent = 0;
  std::string name;
  friend bool operator==(const Dentry&, const Dentry&) = default;
};

// Inode numbers are never reused. A node lives while the kernel holds a
// reference to it (each lookup counts one, each forget drops some), so the
// table grows only with what the kernel keeps; staleFiles() names those the
// kernel may be asked to let go. Safe for concurrent use.
class NodeTable {
 public:
  // The root never goes away and is always shown as a directory.
  NodeTable(std::string rootPath, const RemoteAttr& rootAttr);

  // The node for `name` in directory `parent`, with one more kernel
  // reference and `attr` as its attributes until `expires`. A name whose
  // file changed its type gets a fresh number. Gives 0 when `parent` is unknown.
  uint64_t remember(uint64_t parent, std::string_view name, const RemoteAttr& attr,
                    Clock::time_point expires);
  // Drops `count` of the kernel's references; the node goes with the last.
  void forget(uint64_t ino, uint64_t count);
  std::optional<NodeView> find(uint64_t ino, Clock::time_point now);
  void setAttr(uint64_t ino, const RemoteAttr& attr, Clock::time_point expires);
  enum class Reopened { kFirstOpen, kSameContent, kChangedContent };
  // How an open of `ino` that found `attr` compares with the previous open:
  // the kernel may keep the pages it cached when size and mtime are the same
  // as then, and has none yet at the first open. Records them for the next,
  // and counts the node as open until noteClosed().
  Reopened noteOpen(uint64_t ino, const RemoteAttr& attr);
  void noteClosed(uint64_t ino);
  // Nodes held now, the root included. Never waits.
  size_t size() const { return count_.load(std::memory_order_relaxed); }
  // Gives back the room of nodes forgotten since (the tables do not shrink
  // by themselves).
  void shrink();
  // When more than `keep` nodes are held: up to `max` of them that the
  // kernel may be asked to forget, the longest known first. Only files (not
  // directories, which may be a process's working directory) that are not
  // open and whose attributes expired before `now`.
  std::vector<Dentry> staleFiles(Clock::time_point now, size_t keep, size_t max);

 private:
  struct Node {
    std::string name;  // empty for the root
    uint64_t parent = kRootIno;
    uint64_t lookups = 0;
    RemoteAttr attr;
    Clock::time_point expires;
    uint32_t openCount = 0;
    bool opened = false;  // openedSize and openedMtime are set
    bool named = true;    // in byName_: the newest file of its name
    int64_t openedSize = 0;
    int64_t openedMtime = 0;
  };
  // A name in a directory; the view points into the node's own name.
  struct Key {
    uint64_t parent;
    std::string_view name;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<std::string_view>{}(k.name) ^ (k.parent * 0x9e3779b97f4a7c15ull);
    }
  };

  // The remote path of `ino`; nothing when a directory on the way is gone.
  // REQUIRES: lock_ held.
  std::optional<std::string> pathOf(uint64_t ino) const;
  void erase(std::unordered_map<uint64_t, Node>::iterator it);

  std::mutex lock_;
  std::string rootPath_;
  std::unordered_map<uint64_t, Node> nodes_;
  std::unordered_map<Key, uint64_t, KeyHash> byName_;
  // Files in the order they became known; forgotten ones are skipped.
  std::deque<uint64_t> filesByAge_;
  uint64_t next_ = kRootIno + 1;
  std::atomic<size_t> count_{1};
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
  // Lets go of the listings expired by `now`; gives how many entries they held.
  size_t dropExpired(Clock::time_point now);
  // Entries held now.
  size_t entries();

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
