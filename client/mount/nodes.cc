#include "client/mount/nodes.h"

#include <algorithm>

#include "protocol/mode.h"

namespace peekfs::mount {
namespace {

// The root is shown as a directory even when REMOTE_DIR is a link to one.
uint32_t asDirectory(uint32_t word) {
  return (word & ~modebit::kKindMask) | modebit::kDirectory;
}

std::string keyOf(uint64_t parent, std::string_view name) {
  std::string key = std::to_string(parent);
  key += '/';
  key += name;
  return key;
}

}  // namespace

std::string childPath(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

NodeTable::NodeTable(std::string rootPath, const RemoteAttr& rootAttr) {
  // A walk of a large tree adds nodes by the hundred thousand: start big
  // rather than rehash again and again.
  nodes_.reserve(1 << 16);
  byName_.reserve(1 << 16);
  Node root;
  root.path = std::move(rootPath);
  root.attr = rootAttr;
  root.attr.mode = asDirectory(root.attr.mode);
  root.lookups = 1;
  nodes_.emplace(kRootIno, std::move(root));
}

uint64_t NodeTable::remember(uint64_t parent, std::string_view name, const RemoteAttr& attr,
                             Clock::time_point expires) {
  std::lock_guard guard(lock_);
  auto dir = nodes_.find(parent);
  if (dir == nodes_.end()) return 0;
  std::string key = keyOf(parent, name);
  auto known = byName_.find(key);
  if (known != byName_.end()) {
    Node& node = nodes_.at(known->second);
    if ((modeFromWord(node.attr.mode) & S_IFMT) == (modeFromWord(attr.mode) & S_IFMT)) {
      node.lookups++;
      node.attr = attr;
      node.expires = expires;
      return known->second;
    }
    // Another file under the same name: the old number stays with the old
    // file until the kernel forgets it.
    node.key.clear();
    byName_.erase(known);
  }
  uint64_t ino = next_++;
  Node node;
  node.path = childPath(dir->second.path, name);
  node.key = key;
  node.parent = parent;
  node.lookups = 1;
  node.attr = attr;
  node.expires = expires;
  nodes_.emplace(ino, std::move(node));
  byName_.emplace(std::move(key), ino);
  return ino;
}

void NodeTable::forget(uint64_t ino, uint64_t count) {
  if (ino == kRootIno) return;
  std::lock_guard guard(lock_);
  auto it = nodes_.find(ino);
  if (it == nodes_.end()) return;
  Node& node = it->second;
  node.lookups -= std::min(node.lookups, count);
  if (node.lookups > 0) return;
  if (!node.key.empty()) byName_.erase(node.key);
  nodes_.erase(it);
}

std::optional<NodeView> NodeTable::find(uint64_t ino, Clock::time_point now) {
  std::lock_guard guard(lock_);
  auto it = nodes_.find(ino);
  if (it == nodes_.end()) return std::nullopt;
  return NodeView{it->second.path, it->second.parent, it->second.attr, now < it->second.expires};
}

void NodeTable::setAttr(uint64_t ino, const RemoteAttr& attr, Clock::time_point expires) {
  std::lock_guard guard(lock_);
  auto it = nodes_.find(ino);
  if (it == nodes_.end()) return;
  it->second.attr = attr;
  if (ino == kRootIno) it->second.attr.mode = asDirectory(attr.mode);
  it->second.expires = expires;
}

NodeTable::Reopened NodeTable::noteOpen(uint64_t ino, const RemoteAttr& attr) {
  std::lock_guard guard(lock_);
  auto it = nodes_.find(ino);
  if (it == nodes_.end()) return Reopened::kChangedContent;
  Node& node = it->second;
  Reopened how = !node.opened ? Reopened::kFirstOpen
                 : node.openedSize == attr.size && node.openedMtime == attr.mtimeNs
                     ? Reopened::kSameContent
                     : Reopened::kChangedContent;
  node.opened = true;
  node.openedSize = attr.size;
  node.openedMtime = attr.mtimeNs;
  return how;
}

const listEntry* Listing::find(std::string_view name) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), name,
                             [](const listEntry& e, std::string_view n) { return e.Name < n; });
  if (it == entries.end() || it->Name != name) return nullptr;
  return &*it;
}

std::shared_ptr<const Listing> makeListing(std::vector<listEntry> entries) {
  auto listing = std::make_shared<Listing>();
  std::erase_if(entries, [](const listEntry& e) { return !isUsableName(e.Name); });
  std::sort(entries.begin(), entries.end(),
            [](const listEntry& a, const listEntry& b) { return a.Name < b.Name; });
  auto dup = std::unique(entries.begin(), entries.end(),
                         [](const listEntry& a, const listEntry& b) { return a.Name == b.Name; });
  entries.erase(dup, entries.end());
  listing->entries = std::move(entries);
  return listing;
}

std::shared_ptr<const Listing> ListingCache::get(const std::string& path, Clock::time_point now) {
  std::lock_guard guard(lock_);
  auto it = slots_.find(path);
  if (it == slots_.end()) return nullptr;
  if (now >= it->second.expires) {
    erase(it);
    return nullptr;
  }
  return it->second.listing;
}

void ListingCache::put(const std::string& path, std::shared_ptr<const Listing> listing,
                       Clock::time_point expires) {
  std::lock_guard guard(lock_);
  if (auto it = slots_.find(path); it != slots_.end()) erase(it);
  if (listing->entries.size() > maxEntries_) return;
  while (entries_ + listing->entries.size() > maxEntries_ && !oldestFirst_.empty()) {
    erase(slots_.find(oldestFirst_.front()));
  }
  entries_ += listing->entries.size();
  oldestFirst_.push_back(path);
  slots_.emplace(path, Slot{std::move(listing), expires, std::prev(oldestFirst_.end())});
}

void ListingCache::erase(std::unordered_map<std::string, Slot>::iterator it) {
  entries_ -= it->second.listing->entries.size();
  oldestFirst_.erase(it->second.age);
  slots_.erase(it);
}

}  // namespace peekfs::mount
