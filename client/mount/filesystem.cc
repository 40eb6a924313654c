#include "client/mount/filesystem.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "base/io.h"
#include "client/lib/escape.h"
#include "client/mount/paged_dir.h"
#include "protocol/frame.h"

namespace peekfs::mount {
namespace {

// Directory entries kept in listings at most, across all directories (some
// 150 bytes each).
constexpr size_t kMaxCachedEntries = 1 << 16;
// Files the kernel may hold before it is asked to let go of those it has
// held longest and no longer believes (some 300 bytes each here): while
// tools run, and once nothing has asked for a while. Past kSweepSoonAt
// nodes the sweep comes at once.
constexpr size_t kFilesKept = 8192;
constexpr size_t kFilesKeptIdle = 1024;
constexpr size_t kSweepSoonAt = 4 * kFilesKept;
constexpr size_t kMaxForgetsPerSweep = 200000;
// How often memory is given back at least, and at most.
constexpr auto kSweepInterval = std::chrono::seconds(1);
constexpr auto kSweepGap = std::chrono::milliseconds(100);
// Lookups that a directory's listing could not answer before it is listed,
// and directories whose such lookups are counted at most.
constexpr uint32_t kMissesBeforeListing = 2;
constexpr size_t kMaxMissesKept = 4096;
// Bytes read at once when a file is opened.
constexpr int64_t kFirstRead = 128 * 1024;
// Files up to this size are fetched whole ahead of a tool reading a directory.
constexpr int64_t kMaxFileAhead = 128 * 1024;
// Directories reported larger than this are read in pages where the helper
// offers them, and not kept: a listing held whole grows with the directory.
constexpr int64_t kPagedDirSize = kMaxListAheadDirSize;
// The longest link target the kernel takes (PATH_MAX without the NUL).
constexpr size_t kMaxLinkTarget = 4095;

// Whether a LIST failed because its reply would not fit in a frame.
bool tooLargeForList(const client::Error& error) {
  return error.isServer() && error.message() == outgoingLimitMessage;
}

}  // namespace

// An open directory: its listing held whole, or read in pages.
struct RemoteFs::DirHandle {
  std::shared_ptr<const Listing> listing;
  std::unique_ptr<PagedDir> paged;
  std::mutex pagedLock;  // the kernel may read one directory from two threads
  uint64_t ino = 0;
  uint64_t parent = 0;
  uint64_t shownIno = 0;  // the numbers of "." and ".." as stat shows them
  uint64_t shownParent = 0;
};

RemoteFs::RemoteFs(client::Client& client, std::string rootPath, const RemoteAttr& rootAttr,
                   FsSettings settings)
    : client_(client),
      settings_(settings),
      shown_{settings.owner, rootAttr.dev},
      nodes_(std::move(rootPath), rootAttr),
      listings_(kMaxCachedEntries) {
  if (settings_.listAhead && settings_.cacheTimeout.count() > 0) {
    listAhead_ = std::make_unique<ListAhead>(client_, listings_, settings_.cacheTimeout,
                                             [this](const client::Error& e) { (void)fail(e); });
    // The first lookups of a fresh mount go down from the top: they find the
    // root and its subdirectories listed.
    std::optional<NodeView> root = nodes_.find(kRootIno, Clock::now());
    if (root && isDirectoryWord(rootAttr.mode)) listAhead_->walkFrom(root->path, rootAttr.size);
  }
  // A fetched file is believed as long as attributes are, so with no cache
  // time nothing is fetched ahead.
  if (settings_.filesAhead > 0 && settings_.cacheTimeout.count() > 0) {
    FileAheadSettings ahead;
    ahead.batch = 2 * settings_.filesAhead;
    ahead.maxHeld = std::max<size_t>(64, 4 * settings_.filesAhead);
    ahead.maxFileSize = kMaxFileAhead;
    ahead.keep = settings_.cacheTimeout;
    fileAhead_ = std::make_unique<FileAhead>(client_, ahead,
                                             [this](const client::Error& e) { (void)fail(e); });
  }
}

RemoteFs::~RemoteFs() {
  listAhead_.reset();
  fileAhead_.reset();
  for (OpenFile* file : openFiles_) delete file;
  for (DirHandle* dir : openDirs_) delete dir;
}

void RemoteFs::kill() {
  dead_ = true;
  if (listAhead_) listAhead_->stop();
  if (fileAhead_) fileAhead_->stop();
}

int RemoteFs::fail(const client::Error& error) {
  if (error.isTransport() && !dead_.load() && !broken_.exchange(true)) {
    std::string why = "helper: " + client::escapeText(error.message()) +
                      "; the mount answers EIO until it is unmounted";
    std::string text = "peekfs: " + why + "\n";
    (void)writeAll(STDERR_FILENO, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    // In the background standard error is gone: the system log keeps the reason.
    syslog(LOG_ERR, "%s", why.c_str());
    kill();
  }
  return errnoOf(error);
}

void RemoteFs::startSweeping() {
  auto sweeper = std::make_unique<Sweeper>(kSweepInterval, kSweepGap, [this] { sweep(); });
  std::lock_guard guard(sweeperLock_);
  sweeper_ = std::move(sweeper);
}

void RemoteFs::stopSweeping() {
  std::unique_ptr<Sweeper> stopping;
  {
    std::lock_guard guard(sweeperLock_);
    stopping = std::move(sweeper_);
  }
  // Joined outside the lock: a request that nudges never waits for a sweep.
  stopping.reset();
}

void RemoteFs::sweepSoonIfLarge() {
  if (nodes_.size() <= kSweepSoonAt) return;
  std::lock_guard guard(sweeperLock_);
  if (sweeper_) sweeper_->nudge();
}

void RemoteFs::sweep() {
  Clock::time_point now = Clock::now();
  uint64_t served = served_.load(std::memory_order_relaxed);
  const bool idle = served == servedAtSweep_;
  servedAtSweep_ = served;
  size_t dropped = listings_.dropExpired(now);
  if (fileAhead_) dropped += fileAhead_->dropStale(now);
  if (settings_.forgetInKernel) {
    size_t keep = idle ? kFilesKeptIdle : kFilesKept;
    for (const Dentry& d : nodes_.staleFiles(now, keep, kMaxForgetsPerSweep)) {
      if (dead()) break;
      (void)settings_.forgetInKernel(d.parent, d.name);
      ++dropped;
    }
  }
  if (dropped == 0 && !idle) return;
  if (idle) {
    nodes_.shrink();
    if (settings_.atIdle) settings_.atIdle();
  }
  // The heap keeps what was freed unless told to give it back.
  if (dropped > 0 || !trimmedIdle_) malloc_trim(0);
  trimmedIdle_ = idle && dropped == 0;
}

double RemoteFs::timeoutSeconds() const {
  return std::chrono::duration<double>(settings_.cacheTimeout).count();
}

Clock::time_point RemoteFs::expiry() const {
  return Clock::now() + settings_.cacheTimeout;
}

fuse_entry_param RemoteFs::entry(uint64_t ino, const RemoteAttr& attr) const {
  fuse_entry_param e{};
  e.ino = ino;
  e.attr = toStat(attr, ino, shown_);
  e.attr_timeout = timeoutSeconds();
  e.entry_timeout = timeoutSeconds();
  return e;
}

client::Outcome<std::shared_ptr<const Listing>> RemoteFs::listing(const std::string& path,
                                                                  bool listOn) {
  // Already on its way: wait for it rather than ask twice.
  if (listAhead_) listAhead_->awaitListed(path);
  if (auto cached = listings_.get(path, Clock::now())) {
    // Listed ahead: the walk goes on one level further down.
    if (listAhead_ && listOn && !cached->aheadQueued.exchange(true)) {
      listAhead_->queueChildren(path, *cached);
    }
    return cached;
  }
  std::string paths[] = {path};
  client::Outcome<std::vector<listResult>> listed = client_.list(paths);
  if (!listed.ok()) return listed.error();
  if (listed->size() != 1) {
    return client::Error::transport(Status::Invalid("LIST reply has the wrong number of results"));
  }
  std::shared_ptr<const Listing> fresh = makeListing(std::move((*listed)[0].Entries));
  if (settings_.cacheTimeout.count() > 0) {
    listings_.put(path, fresh, expiry());
    if (listAhead_ && listOn) {
      fresh->aheadQueued = true;
      listAhead_->queueChildren(path, *fresh);
    }
  }
  return fresh;
}

void RemoteFs::lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  served_.fetch_add(1, std::memory_order_relaxed);
  if (dead()) return (void)fuse_reply_err(req, EIO);
  std::string_view n(name);
  if (n.size() > 255) return (void)fuse_reply_err(req, ENAMETOOLONG);
  std::optional<NodeView> dir = nodes_.find(parent, Clock::now());
  if (!dir) return (void)fuse_reply_err(req, ESTALE);
  std::optional<RemoteAttr> attr;
  if (auto cached = listings_.get(dir->path, Clock::now())) {
    if (const listEntry* e = cached->find(n)) attr = remoteAttrOf(*e);
  } else {
    noteLookupMiss(parent, *dir);
    client::Outcome<statReply> st = client_.stat(childPath(dir->path, n));
    if (!st.ok()) {
      int err = fail(st.error());
      if (err != ENOENT || settings_.cacheTimeout.count() == 0) {
        return (void)fuse_reply_err(req, err);
      }
    } else {
      attr = remoteAttrOf(*st);
    }
  }
  if (!attr) {
    if (settings_.cacheTimeout.count() == 0) return (void)fuse_reply_err(req, ENOENT);
    // Remembered by the kernel as absent for the cache time.
    fuse_entry_param none{};
    none.entry_timeout = timeoutSeconds();
    return (void)fuse_reply_entry(req, &none);
  }
  uint64_t ino = nodes_.remember(parent, n, *attr, expiry());
  if (ino == 0) return (void)fuse_reply_err(req, ESTALE);
  fuse_entry_param e = entry(ino, *attr);
  if (fuse_reply_entry(req, &e) != 0) nodes_.forget(ino, 1);
  sweepSoonIfLarge();
}

void RemoteFs::noteLookupMiss(uint64_t ino, const NodeView& dir) {
  if (!listAhead_) return;
  {
    std::lock_guard guard(missesLock_);
    if (misses_.size() > kMaxMissesKept) misses_.clear();
    uint32_t& misses = misses_[ino];
    if (++misses < kMissesBeforeListing) return;
    misses = 0;
  }
  // The lookup does not wait for it: its own STAT is no slower.
  listAhead_->listSoon(dir.path, dir.attr.size);
}

void RemoteFs::getattr(fuse_req_t req, fuse_ino_t ino) {
  served_.fetch_add(1, std::memory_order_relaxed);
  if (dead()) return (void)fuse_reply_err(req, EIO);
  std::optional<NodeView> node = nodes_.find(ino, Clock::now());
  if (!node) return (void)fuse_reply_err(req, ESTALE);
  if (!node->attrFresh) {
    client::Outcome<statReply> st = client_.stat(node->path);
    if (!st.ok()) return (void)fuse_reply_err(req, fail(st.error()));
    nodes_.setAttr(ino, remoteAttrOf(*st), expiry());
    node = nodes_.find(ino, Clock::now());
    if (!node) return (void)fuse_reply_err(req, ESTALE);
  }
  struct stat st = toStat(node->attr, ino, shown_);
  fuse_reply_attr(req, &st, timeoutSeconds());
}

void RemoteFs::readlink(fuse_req_t req, fuse_ino_t ino) {
  if (dead()) return (void)fuse_reply_err(req, EIO);
  // A helper that cannot read link targets: links show, but lead nowhere.
  if (!client_.extensions().has(Extension::kReadlink)) {
    return (void)fuse_reply_err(req, EOPNOTSUPP);
  }
  std::optional<NodeView> node = nodes_.find(ino, Clock::now());
  if (!node) return (void)fuse_reply_err(req, ESTALE);
  client::Outcome<std::string> target = client_.readlink(node->path);
  if (!target.ok()) return (void)fuse_reply_err(req, fail(target.error()));
  // No link has such a target: the kernel would cut it at the NUL or refuse it.
  if (target->empty() || target->size() > kMaxLinkTarget ||
      target->find('\0') != std::string::npos) {
    return (void)fuse_reply_err(req, EIO);
  }
  fuse_reply_readlink(req, target->c_str());
}

void RemoteFs::open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  served_.fetch_add(1, std::memory_order_relaxed);
  if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC)) {
    return (void)fuse_reply_err(req, EROFS);
  }
  if (dead()) return (void)fuse_reply_err(req, EIO);
  if (settings_.atFirstOpen) std::call_once(firstOpen_, settings_.atFirstOpen);
  std::optional<NodeView> node = nodes_.find(ino, Clock::now());
  if (!node) return (void)fuse_reply_err(req, ESTALE);
  if (fileAhead_) {
    // Queued before this open waits: the next files come while it does.
    fetchAheadOf(ino, *node);
    if (std::optional<WholeFile> whole = fileAhead_->take(node->path)) {
      return replyOpen(req, ino, fi, whole->attr, new OpenFile(client_, std::move(whole->content)));
    }
  }
  client::Outcome<openReply> opened = client_.open(node->path);
  if (!opened.ok()) return (void)fuse_reply_err(req, fail(opened.error()));
  auto* file = new OpenFile(client_, opened->Handle, opened->Size, settings_.readAhead);
  replyOpen(req, ino, fi, remoteAttrOf(*opened), file);
}

void RemoteFs::replyOpen(fuse_req_t req, uint64_t ino, fuse_file_info* fi, const RemoteAttr& attr,
                         OpenFile* file) {
  nodes_.setAttr(ino, attr, expiry());
  NodeTable::Reopened how = nodes_.noteOpen(ino, attr);
  const bool caching = settings_.cacheTimeout.count() > 0;
  fi->keep_cache = caching && how == NodeTable::Reopened::kSameContent;
  // A regular file that reports size 0 may still hold something (a
  // pseudo-file of /proc or /sys), and the kernel reads nothing of a file it
  // believes empty: such a file is read as the helper gives it, until a
  // READ comes back short.
  if (S_ISREG(modeFromWord(attr.mode)) && attr.size == 0 && file->whole() == nullptr) {
    fi->direct_io = 1;
    fi->keep_cache = false;
  }
  // A file fetched ahead goes straight into the kernel's cache, so that the
  // tool's reads need no request at all. Only at the first open: the kernel
  // has no pages of it yet that the content would have to replace.
  if (caching && how == NodeTable::Reopened::kFirstOpen && file->whole() != nullptr &&
      settings_.storeInKernel && settings_.storeInKernel(ino, *file->whole())) {
    fi->keep_cache = true;
  }
  // A page cache that is kept needs no reading; otherwise the start of the
  // file is on its way while the kernel gets the handle.
  if (!fi->keep_cache) {
    file->readStart(static_cast<uint32_t>(std::clamp<int64_t>(attr.size, 0, kFirstRead)));
  }
  fi->fh = reinterpret_cast<uint64_t>(file);
  {
    std::lock_guard guard(openLock_);
    openFiles_.insert(file);
  }
  if (fuse_reply_open(req, fi) != 0) {
    {
      std::lock_guard guard(openLock_);
      openFiles_.erase(file);
    }
    // The opener went away meanwhile: no release will come for this file.
    nodes_.noteClosed(ino);
    client::Outcome<closeReply> closed = file->close();
    if (!closed.ok()) (void)fail(closed.error());
    delete file;
  }
}

void RemoteFs::fetchAheadOf(uint64_t ino, const NodeView& node) {
  Clock::time_point now = Clock::now();
  std::optional<NodeView> dir = nodes_.find(node.parent, now);
  if (!dir || node.parent == ino) return;
  std::shared_ptr<const Listing> listed = listings_.get(dir->path, now);
  if (!listed) return;
  std::string_view name = std::string_view(node.path).substr(node.path.rfind('/') + 1);
  const listEntry* at = listed->find(name);
  if (at == nullptr) return;
  auto index = static_cast<size_t>(at - listed->entries.data());
  // Between N and 2N files are kept fetched ahead, N = filesAhead, and they
  // are asked for N at a time, so that each batch is worth its round trips.
  const size_t n = settings_.filesAhead;
  size_t from = 0;
  size_t to = 0;
  {
    std::lock_guard guard(openOrderLock_);
    if (openOrder_.size() > 4096) openOrder_.clear();
    auto [order, fresh] = openOrder_.try_emplace(node.parent, OpenOrder{index, index + 1});
    // The second file opened just after the first in listing order starts it.
    bool inOrder = !fresh && index > order->second.last && index <= order->second.last + n + 1;
    order->second.last = index;
    if (!inOrder) {
      order->second.aheadTo = index + 1;
      return;
    }
    if (order->second.aheadTo > index + n) return;
    from = std::max(order->second.aheadTo, index + 1);
    to = std::min(index + 1 + 2 * n, listed->entries.size());
    order->second.aheadTo = to;
  }
  std::vector<std::string> next;
  for (size_t i = from; i < to; ++i) {
    const listEntry& e = listed->entries[i];
    if (S_ISREG(modeFromWord(e.Mode)) && e.Size >= 0 && e.Size <= kMaxFileAhead) {
      next.push_back(childPath(dir->path, e.Name));
    }
  }
  fileAhead_->fetch(next);
}

void RemoteFs::read(fuse_req_t req, size_t size, off_t off, fuse_file_info* fi) {
  if (dead()) return (void)fuse_reply_err(req, EIO);
  if (off < 0) return (void)fuse_reply_err(req, EINVAL);
  auto* file = reinterpret_cast<OpenFile*>(fi->fh);
  auto length = static_cast<uint32_t>(std::min<size_t>(size, maxReadLength));
  client::Outcome<ReadData> data = file->read(static_cast<uint64_t>(off), length);
  if (!data.ok()) return (void)fuse_reply_err(req, fail(data.error()));
  // Straight from the replies' buffers to the kernel, without a copy here.
  std::vector<iovec> iov;
  iov.reserve(data->pieces.size() + 1);
  for (std::span<const uint8_t> piece : data->pieces) {
    iov.push_back({const_cast<uint8_t*>(piece.data()), piece.size()});
  }
  if (!data->rest.empty()) iov.push_back({data->rest.data(), data->rest.size()});
  fuse_reply_iov(req, iov.data(), static_cast<int>(iov.size()));
}

void RemoteFs::release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto* file = reinterpret_cast<OpenFile*>(fi->fh);
  nodes_.noteClosed(ino);
  {
    std::lock_guard guard(openLock_);
    openFiles_.erase(file);
  }
  if (!dead()) {
    client::Outcome<closeReply> closed = file->close();
    if (!closed.ok()) (void)fail(closed.error());
  }
  delete file;
  fuse_reply_err(req, 0);
}

void RemoteFs::opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  served_.fetch_add(1, std::memory_order_relaxed);
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return (void)fuse_reply_err(req, EROFS);
  if (dead()) return (void)fuse_reply_err(req, EIO);
  Clock::time_point now = Clock::now();
  std::optional<NodeView> node = nodes_.find(ino, now);
  if (!node) return (void)fuse_reply_err(req, ESTALE);
  auto dir = std::make_unique<DirHandle>();
  dir->ino = ino;
  dir->parent = node->parent;
  dir->shownIno = shownIno(node->attr, ino, shown_);
  std::optional<NodeView> up = nodes_.find(node->parent, now);
  dir->shownParent = up ? shownIno(up->attr, node->parent, shown_) : node->parent;
  // What fillKernelCache() reads is there to be held, not walked. (A
  // process the kernel cannot name here comes as 0.)
  const pid_t filler = filler_.load();
  const bool listOn = filler == 0 || fuse_req_ctx(req)->pid != filler;
  client::Outcome<bool> filled = fillDir(*dir, node->path, node->attr.size, listOn);
  if (!filled.ok()) return (void)fuse_reply_err(req, fail(filled.error()));
  fi->fh = reinterpret_cast<uint64_t>(dir.get());
  {
    std::lock_guard guard(openLock_);
    openDirs_.insert(dir.get());
  }
  DirHandle* opened = dir.release();
  if (fuse_reply_open(req, fi) != 0) closeDir(opened);
}

client::Outcome<bool> RemoteFs::fillDir(DirHandle& dir, const std::string& path, int64_t size,
                                        bool listOn) {
  const bool pages = client_.extensions().has(Extension::kListPages);
  auto inPages = [&]() -> client::Outcome<bool> {
    dir.paged = std::make_unique<PagedDir>(client_, path);
    return dir.paged->start();
  };
  if (pages && size > kPagedDirSize && !listings_.get(path, Clock::now())) return inPages();
  client::Outcome<std::shared_ptr<const Listing>> listed = listing(path, listOn);
  if (listed.ok()) {
    dir.listing = std::move(*listed);
    return true;
  }
  // Larger than its reported size let on.
  if (pages && tooLargeForList(listed.error())) return inPages();
  return listed.error();
}

void RemoteFs::closeDir(DirHandle* dir) {
  {
    std::lock_guard guard(openLock_);
    openDirs_.erase(dir);
  }
  delete dir;
}

void RemoteFs::readdir(fuse_req_t req, size_t size, off_t off, fuse_file_info* fi, bool plus) {
  served_.fetch_add(1, std::memory_order_relaxed);
  if (dead()) return (void)fuse_reply_err(req, EIO);
  auto* dir = reinterpret_cast<DirHandle*>(fi->fh);
  std::unique_lock pagedGuard(dir->pagedLock, std::defer_lock);
  if (dir->paged) pagedGuard.lock();
  auto entryAt = [&](size_t k) -> client::Outcome<const listEntry*> {
    if (dir->paged) return dir->paged->at(k);
    const std::vector<listEntry>& entries = dir->listing->entries;
    return k < entries.size() ? &entries[k] : nullptr;
  };
  // Not kept per thread: with up to 64 threads, buffers of up to the
  // kernel's request size (tens of KiB) would stay resident while idle.
  std::unique_ptr<char[]> bytes(new char[size]);
  std::span<char> buf(bytes.get(), size);
  size_t used = 0;
  // Offsets: 0 ".", 1 "..", then the entries; each entry's offset is the next one's.
  for (auto i = static_cast<size_t>(std::max<off_t>(off, 0));; ++i) {
    const listEntry* e = nullptr;
    if (i >= 2) {
      client::Outcome<const listEntry*> got = entryAt(i - 2);
      if (!got.ok()) {
        // What fitted goes now; the next call meets the error again.
        if (used > 0) break;
        return (void)fuse_reply_err(req, fail(got.error()));
      }
      e = *got;
      if (e == nullptr) break;
    }
    const char* name = i == 0 ? "." : i == 1 ? ".." : e->Name.c_str();
    auto next = static_cast<off_t>(i + 1);
    size_t room = size - used;
    if (!plus) {
      struct stat st {};
      if (e == nullptr) {
        st.st_ino = i == 0 ? dir->shownIno : dir->shownParent;
        st.st_mode = S_IFDIR;
      } else {
        // Without a reported number, one for readdir alone: stat gives the real one.
        st.st_ino = shownIno(remoteAttrOf(*e), std::hash<std::string>{}(e->Name) | 1, shown_);
        st.st_mode = modeFromWord(e->Mode);
      }
      size_t need = fuse_add_direntry(req, buf.data() + used, room, name, &st, next);
      if (need > room) break;
      used += need;
      continue;
    }
    size_t need = fuse_add_direntry_plus(req, nullptr, 0, name, nullptr, 0);
    if (need > room) break;
    fuse_entry_param entryParam{};
    if (e == nullptr) {
      // No lookup is counted for these two.
      entryParam.attr.st_ino = i == 0 ? dir->shownIno : dir->shownParent;
      entryParam.attr.st_mode = S_IFDIR;
    } else {
      RemoteAttr attr = remoteAttrOf(*e);
      uint64_t ino = nodes_.remember(dir->ino, e->Name, attr, expiry());
      if (ino == 0) return (void)fuse_reply_err(req, ESTALE);
      entryParam = entry(ino, attr);
    }
    used += fuse_add_direntry_plus(req, buf.data() + used, room, name, &entryParam, next);
  }
  fuse_reply_buf(req, buf.data(), used);
  if (plus) sweepSoonIfLarge();
}

}  // namespace peekfs::mount
