/*
 * Keeps what requests to the mount share: which inode number stands for which remote file, and
 * which directory listings are still believed. NodeTable finds nodes by number and, through a
 * second map, by parent and name; remember() adds a kernel reference, forget() drops some, and a
 * node goes when none is left. Paths are not stored but rebuilt from the parents' names.
 * ListingCache limits the total of entries it holds rather than the number of listings. Each class
 * has one mutex, which its public methods take and its private helpers expect to be held.
 */
#include "client/mount/nodes.h"

#include <algorithm>
#include <vector>

#include "protocol/mode.h"

namespace peekfs::mount {
namespace {

// The root is shown as a directory even when REMOTE_DIR is a link to one.
uint32_t asDirectory(uint32_t word) {
  return (word & ~modebit::kKindMask) | modebit::kDirectory;
}

}  // namespace

std::string childPath(std::string_view dir, std::string_view name) {
  std::string path(dir);
  // Avoids a double slash below the root: "/" and "etc" give "/etc", "/srv" and "a" give "/srv/a".
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

NodeTable::NodeTable(std::string rootPath, const RemoteAttr& rootAttr)
    : rootPath_(std::move(rootPath)) {
  // A walk of a large tree adds nodes by the hundred thousand: start big
  // rather than rehash again and again.
  nodes_.reserve(1 << 16);
  byName_.reserve(1 << 16);
  Node root;
  root.attr = rootAttr;
  root.attr.mode = asDirectory(root.attr.mode);
  // forget() ignores the root, so this reference stays. The root has no entry in byName_, hence
  // named is false.
  root.lookups = 1;
  root.named = false;
  nodes_.emplace(kRootIno, std::move(root));
}

std::optional<std::string> NodeTable::pathOf(uint64_t ino) const {
  // Names from the node up to the root, then joined from the top.
  std::vector<const std::string*> names;
  // For "b" in "a" under the root /srv, this collects b, then a; the reversed loop below joins
  // them to /srv/a/b.
  for (uint64_t at = ino; at != kRootIno;) {
    auto it = nodes_.find(at);
    // The kernel forgets no directory before what is in it: never reached.
    if (it == nodes_.end()) return std::nullopt;
    names.push_back(&it->second.name);
    at = it->second.parent;
  }
  std::string path = rootPath_;
  for (auto name = names.rbegin(); name != names.rend(); ++name) path = childPath(path, **name);
  return path;
}

uint64_t NodeTable::remember(uint64_t parent, std::string_view name, const RemoteAttr& attr,
                             Clock::time_point expires) {
  std::lock_guard guard(lock_);
  if (!nodes_.contains(parent)) return 0;
  auto known = byName_.find(Key{parent, name});
  if (known != byName_.end()) {
    Node& node = nodes_.at(known->second);
    // Only the file type is compared, so changed permissions, size or times keep the number.
    if ((modeFromWord(node.attr.mode) & S_IFMT) == (modeFromWord(attr.mode) & S_IFMT)) {
      node.lookups++;
      node.attr = attr;
      node.expires = expires;
      return known->second;
    }
    // Another file under the same name: the old number stays with the old
    // file until the kernel forgets it.
    node.named = false;
    // Has to go before the emplace below, which would not replace an existing key. With named
    // false, erasing the old node later leaves the newer file's entry alone.
    byName_.erase(known);
  }
  uint64_t ino = next_++;
  Node fresh;
  fresh.name = name;
  fresh.parent = parent;
  fresh.lookups = 1;
  fresh.attr = attr;
  fresh.expires = expires;
  // A child keeps its directory's node: the kernel holds a directory while
  // it holds anything in it.
  const Node& stored = nodes_.emplace(ino, std::move(fresh)).first->second;
  // The key must view the name stored in the node, not the caller's text, which may be gone later.
  // Nodes of an unordered_map stay in place on a rehash, so the view holds.
  byName_.emplace(Key{parent, stored.name}, ino);
  if (!isDirectoryWord(attr.mode)) filesByAge_.push_back(ino);
  count_.store(nodes_.size(), std::memory_order_relaxed);
  return ino;
}

void NodeTable::erase(std::unordered_map<uint64_t, Node>::iterator it) {
  // The key in byName_ views the name inside this node, so it is removed while the node still
  // exists.
  if (it->second.named) byName_.erase(Key{it->second.parent, it->second.name});
  nodes_.erase(it);
  count_.store(nodes_.size(), std::memory_order_relaxed);
}

void NodeTable::forget(uint64_t ino, uint64_t count) {
  if (ino == kRootIno) return;
  std::lock_guard guard(lock_);
  auto it = nodes_.find(ino);
  if (it == nodes_.end()) return;
  Node& node = it->second;
  // The min keeps the unsigned count from wrapping: forgetting 5 of 2 leaves 0.
  node.lookups -= std::min(node.lookups, count);
  if (node.lookups == 0) erase(it);
}

std::optional<NodeView> NodeTable::find(uint64_t ino, Clock::time_point now) {
  std::lock_guard guard(lock_);
  auto it = nodes_.find(ino);
  if (it == nodes_.end()) return std::nullopt;
  std::optional<std::string> path = pathOf(ino);
  if (!path) return std::nullopt;
  return NodeView{std::move(*path), it->second.parent, it->second.attr, now < it->second.expires};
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
  // For an unknown node nothing vouches for cached pages, so they count as outdated.
  if (it == nodes_.end()) return Reopened::kChangedContent;
  Node& node = it->second;
  // Compared before the fields are overwritten below: each open is measured against the one just
  // before it, not against the first.
  Reopened how = !node.opened ? Reopened::kFirstOpen
                 : node.openedSize == attr.size && node.openedMtime == attr.mtimeNs
                     ? Reopened::kSameContent
                     : Reopened::kChangedContent;
  node.opened = true;
  node.openedSize = attr.size;
  node.openedMtime = attr.mtimeNs;
  node.openCount++;
  return how;
}

void NodeTable::noteClosed(uint64_t ino) {
  std::lock_guard guard(lock_);
  auto it = nodes_.find(ino);
  if (it != nodes_.end() && it->second.openCount > 0) it->second.openCount--;
}

void NodeTable::shrink() {
  std::lock_guard guard(lock_);
  // Only once most of the room is unused: a rehash costs a pass over all.
  if (nodes_.bucket_count() > 4 * std::max<size_t>(nodes_.size(), 1 << 14)) {
    nodes_.rehash(0);
    byName_.rehash(0);
  }
  // A freshly built deque takes only the room its elements need; the old one is freed with the
  // temporary.
  std::deque<uint64_t>(filesByAge_.begin(), filesByAge_.end()).swap(filesByAge_);
}

std::vector<Dentry> NodeTable::staleFiles(Clock::time_point now, size_t keep, size_t max) {
  std::lock_guard guard(lock_);
  std::vector<Dentry> out;
  // The files walked that are still held, in their order; those named in
  // `out` stay too, until the kernel's forget comes.
  std::deque<uint64_t> held;
  size_t walked = 0;
  for (; walked < filesByAge_.size(); ++walked) {
    // Names already in `out` count as gone: with 1,000 nodes and a keep of 900, the walk ends
    // after 100 names even if `max` is 500.
    if (out.size() >= max || nodes_.size() <= keep + out.size()) break;
    uint64_t ino = filesByAge_[walked];
    auto it = nodes_.find(ino);
    if (it == nodes_.end()) continue;
    held.push_back(ino);
    const Node& node = it->second;
    // An unnamed node's name now belongs to a newer file, which is the one the kernel would be
    // asked to drop.
    if (node.expires > now || node.openCount > 0 || !node.named) continue;
    out.push_back({node.parent, node.name});
  }
  filesByAge_.erase(filesByAge_.begin(), filesByAge_.begin() + static_cast<ptrdiff_t>(walked));
  // Survivors return to the front, so the order by age holds: if 3, 4 and 5 were walked and 4 is
  // forgotten, the queue starts 3, 5.
  filesByAge_.insert(filesByAge_.begin(), held.begin(), held.end());
  // Forgotten files further on leave their numbers behind: drop those now and then.
  if (filesByAge_.size() > 2 * nodes_.size() + 1024) {
    // A pass over the whole queue, made only when more than half of it is forgotten numbers.
    std::erase_if(filesByAge_, [&](uint64_t ino) { return !nodes_.contains(ino); });
  }
  return out;
}

const listEntry* Listing::find(std::string_view name) const {
  // The binary search relies on the order made by makeListing, and gives the next greater name
  // when there is no match.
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
  // unique only sees neighbours, so it needs the sort above. Which of two equal names stays is not
  // defined.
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
  // Removing the old slot first keeps its entries from being counted twice and makes the path the
  // newest.
  if (auto it = slots_.find(path); it != slots_.end()) erase(it);
  // A listing over the bound is not kept; without this check the loop below would empty the cache
  // for it in vain.
  if (listing->entries.size() > maxEntries_) return;
  while (entries_ + listing->entries.size() > maxEntries_ && !oldestFirst_.empty()) {
    // Each path in oldestFirst_ has a slot, so the find succeeds.
    erase(slots_.find(oldestFirst_.front()));
  }
  entries_ += listing->entries.size();
  oldestFirst_.push_back(path);
  // The size was added above because the listing is moved away here. List iterators stay valid
  // while other elements come and go, so the slot can keep its own.
  slots_.emplace(path, Slot{std::move(listing), expires, std::prev(oldestFirst_.end())});
}

size_t ListingCache::dropExpired(Clock::time_point now) {
  std::lock_guard guard(lock_);
  size_t before = entries_;
  for (auto it = slots_.begin(); it != slots_.end();) {
    // Taken first, since erasing invalidates `it`.
    auto next = std::next(it);
    if (now >= it->second.expires) erase(it);
    it = next;
  }
  return before - entries_;
}

size_t ListingCache::entries() {
  std::lock_guard guard(lock_);
  return entries_;
}

void ListingCache::erase(std::unordered_map<std::string, Slot>::iterator it) {
  // The slot goes last: the count and the list position are both read from it.
  entries_ -= it->second.listing->entries.size();
  oldestFirst_.erase(it->second.age);
  slots_.erase(it);
}

}  // namespace peekfs::mount
