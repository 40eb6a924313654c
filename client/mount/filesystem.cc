#include "client/mount/filesystem.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/statvfs.h>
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

// Directory entries kept in listings at most, across all directories.
constexpr size_t kMaxCachedEntries = 1 << 20;
// Bytes read at once when a file is opened.
constexpr int64_t kFirstRead = 128 * 1024;
// Files up to this size are fetched whole ahead of a tool reading a directory.
constexpr int64_t kMaxFileAhead = 128 * 1024;
// Directories waiting to be listed ahead at most; more are not queued.
constexpr size_t kMaxListAheadQueue = 4096;
// Directories listed ahead per LIST. A tool that opens a directory still
// queued waits for the LIST that holds it: small LISTs keep that wait short
// (a LIST of 64 directories of 100 entries takes the helper some 25 ms).
constexpr size_t kListAheadBatch = 8;
// Directories reported larger than this are listed only when asked for: a
// LIST reply over the frame limit would end the session, and the user should
// be the one who risks that.
constexpr int64_t kMaxListAheadDirSize = 256 * 1024;
// Directories reported larger than this are read in pages where the helper
// offers them, and not kept: a listing held whole grows with the directory.
constexpr int64_t kPagedDirSize = kMaxListAheadDirSize;
// The longest link target the kernel takes (PATH_MAX without the NUL).
constexpr size_t kMaxLinkTarget = 4095;

RemoteFs& fsOf(fuse_req_t req) {
  return *static_cast<RemoteFs*>(fuse_req_userdata(req));
}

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
    aheadThread_ = std::thread([this] { listAheadLoop(); });
    // The first lookups of a fresh mount go down from the top: they find the
    // root and its subdirectories listed.
    std::optional<NodeView> root = nodes_.find(kRootIno, Clock::now());
    if (root && isDirectoryWord(rootAttr.mode) && rootAttr.size <= kMaxListAheadDirSize) {
      std::lock_guard guard(aheadLock_);
      aheadQueue_.push_back({root->path, rootAttr.size, true});
    }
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
  {
    std::lock_guard guard(aheadLock_);
    aheadStop_ = true;
  }
  aheadChanged_.notify_all();
  if (aheadThread_.joinable()) aheadThread_.join();
  fileAhead_.reset();
  for (OpenFile* file : openFiles_) delete file;
  for (DirHandle* dir : openDirs_) delete dir;
}

void RemoteFs::kill() {
  dead_ = true;
  {
    std::lock_guard guard(aheadLock_);
    aheadStop_ = true;
    aheadQueue_.clear();
  }
  aheadChanged_.notify_all();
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

client::Outcome<std::shared_ptr<const Listing>> RemoteFs::listing(const std::string& path) {
  if (settings_.listAhead) {
    // Already on its way: wait for it rather than ask twice.
    std::unique_lock lock(aheadLock_);
    aheadChanged_.wait(lock, [&] { return !aheadBusy_.contains(path); });
  }
  if (auto cached = listings_.get(path, Clock::now())) {
    // Listed ahead: the walk goes on one level further down.
    if (settings_.listAhead && !cached->aheadQueued.exchange(true)) listAheadOf(path, *cached);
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
    if (settings_.listAhead) {
      fresh->aheadQueued = true;
      listAheadOf(path, *fresh);
    }
  }
  return fresh;
}

bool RemoteFs::listAheadOf(const std::string& dir, const Listing& listing) {
  std::lock_guard guard(aheadLock_);
  if (aheadStop_) return false;
  Clock::time_point now = Clock::now();
  bool all = true;
  for (const listEntry& e : listing.entries) {
    if (!isDirectoryWord(e.Mode) || e.Size > kMaxListAheadDirSize) continue;
    if (aheadQueue_.size() >= kMaxListAheadQueue) {
      all = false;
      continue;
    }
    std::string path = childPath(dir, e.Name);
    if (aheadBusy_.contains(path) || listings_.get(path, now)) continue;
    aheadQueue_.push_back({std::move(path), e.Size});
  }
  aheadChanged_.notify_all();
  return all;
}

void RemoteFs::listAheadLoop() {
  std::unique_lock lock(aheadLock_);
  for (;;) {
    aheadChanged_.wait(lock, [&] { return aheadStop_ || !aheadQueue_.empty(); });
    if (aheadStop_) return;
    std::vector<std::string> batch;
    std::vector<int64_t> sizes;
    std::vector<bool> walks;
    while (!aheadQueue_.empty() && batch.size() < kListAheadBatch) {
      AheadDir next = std::move(aheadQueue_.front());
      aheadQueue_.pop_front();
      // The tool may have listed it itself meanwhile.
      if (listings_.get(next.path, Clock::now())) continue;
      if (aheadBusy_.insert(next.path).second) {
        batch.push_back(std::move(next.path));
        sizes.push_back(next.size);
        walks.push_back(next.walk);
      }
    }
    lock.unlock();
    // The sizes keep each LIST's reply small.
    std::vector<client::Outcome<listResult>> results = client_.listEach(batch, sizes);
    for (size_t i = 0; i < results.size(); ++i) {
      if (results[i].ok()) {
        std::shared_ptr<const Listing> fresh = makeListing(std::move(results[i]->Entries));
        listings_.put(batch[i], fresh, expiry());
        if (walks[i] && listAheadOf(batch[i], *fresh)) fresh->aheadQueued = true;
      } else if (results[i].error().isTransport()) {
        (void)fail(results[i].error());
      }
    }
    lock.lock();
    for (const std::string& path : batch) aheadBusy_.erase(path);
    aheadChanged_.notify_all();
  }
}

void RemoteFs::lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (dead()) return (void)fuse_reply_err(req, EIO);
  std::string_view n(name);
  if (n.size() > 255) return (void)fuse_reply_err(req, ENAMETOOLONG);
  std::optional<NodeView> dir = nodes_.find(parent, Clock::now());
  if (!dir) return (void)fuse_reply_err(req, ESTALE);
  std::optional<RemoteAttr> attr;
  if (auto cached = listings_.get(dir->path, Clock::now())) {
    if (const listEntry* e = cached->find(n)) attr = remoteAttrOf(*e);
  } else {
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
}

void RemoteFs::getattr(fuse_req_t req, fuse_ino_t ino) {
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

void RemoteFs::release(fuse_req_t req, fuse_file_info* fi) {
  auto* file = reinterpret_cast<OpenFile*>(fi->fh);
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
  client::Outcome<bool> filled = fillDir(*dir, node->path, node->attr.size);
  if (!filled.ok()) return (void)fuse_reply_err(req, fail(filled.error()));
  fi->fh = reinterpret_cast<uint64_t>(dir.get());
  {
    std::lock_guard guard(openLock_);
    openDirs_.insert(dir.get());
  }
  DirHandle* opened = dir.release();
  if (fuse_reply_open(req, fi) != 0) closeDir(opened);
}

client::Outcome<bool> RemoteFs::fillDir(DirHandle& dir, const std::string& path, int64_t size) {
  const bool pages = client_.extensions().has(Extension::kListPages);
  auto inPages = [&]() -> client::Outcome<bool> {
    dir.paged = std::make_unique<PagedDir>(client_, path);
    return dir.paged->start();
  };
  if (pages && size > kPagedDirSize && !listings_.get(path, Clock::now())) return inPages();
  client::Outcome<std::shared_ptr<const Listing>> listed = listing(path);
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
  if (dead()) return (void)fuse_reply_err(req, EIO);
  auto* dir = reinterpret_cast<DirHandle*>(fi->fh);
  std::unique_lock pagedGuard(dir->pagedLock, std::defer_lock);
  if (dir->paged) pagedGuard.lock();
  auto entryAt = [&](size_t k) -> client::Outcome<const listEntry*> {
    if (dir->paged) return dir->paged->at(k);
    const std::vector<listEntry>& entries = dir->listing->entries;
    return k < entries.size() ? &entries[k] : nullptr;
  };
  // The kernel offers large buffers; one per thread, not cleared, is reused.
  thread_local std::vector<char> buf;
  if (buf.size() < size) buf.resize(size);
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
}

// The C entry points libfuse calls.
struct Ops {
  static void init(void*, fuse_conn_info* conn) {
    // Every listing carries full metadata: always hand it to the kernel.
    if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
    if (conn->capable & FUSE_CAP_ASYNC_READ) conn->want |= FUSE_CAP_ASYNC_READ;
    if (conn->capable & FUSE_CAP_AUTO_INVAL_DATA) conn->want |= FUSE_CAP_AUTO_INVAL_DATA;
    if (conn->capable & FUSE_CAP_PARALLEL_DIROPS) conn->want |= FUSE_CAP_PARALLEL_DIROPS;
  }
  static void lookup(fuse_req_t r, fuse_ino_t p, const char* n) { fsOf(r).lookup(r, p, n); }
  static void forget(fuse_req_t r, fuse_ino_t ino, uint64_t n) {
    fsOf(r).nodes_.forget(ino, n);
    fuse_reply_none(r);
  }
  static void forgetMulti(fuse_req_t r, size_t count, fuse_forget_data* forgets) {
    for (size_t i = 0; i < count; ++i) fsOf(r).nodes_.forget(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(r);
  }
  static void getattr(fuse_req_t r, fuse_ino_t ino, fuse_file_info*) { fsOf(r).getattr(r, ino); }
  static void readlink(fuse_req_t r, fuse_ino_t ino) { fsOf(r).readlink(r, ino); }
  static void open(fuse_req_t r, fuse_ino_t ino, fuse_file_info* fi) { fsOf(r).open(r, ino, fi); }
  static void read(fuse_req_t r, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    fsOf(r).read(r, size, off, fi);
  }
  static void release(fuse_req_t r, fuse_ino_t, fuse_file_info* fi) { fsOf(r).release(r, fi); }
  static void opendir(fuse_req_t r, fuse_ino_t ino, fuse_file_info* fi) {
    fsOf(r).opendir(r, ino, fi);
  }
  static void readdir(fuse_req_t r, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    fsOf(r).readdir(r, size, off, fi, false);
  }
  static void readdirplus(fuse_req_t r, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    fsOf(r).readdir(r, size, off, fi, true);
  }
  static void releasedir(fuse_req_t r, fuse_ino_t, fuse_file_info* fi) {
    fsOf(r).closeDir(reinterpret_cast<RemoteFs::DirHandle*>(fi->fh));
    fuse_reply_err(r, 0);
  }
  static void statfs(fuse_req_t r, fuse_ino_t) {
    // Nothing is known of the remote disk; df shows the mount as empty and full.
    struct statvfs st {};
    st.f_bsize = 4096;
    st.f_frsize = 4096;
    st.f_namemax = 255;
    st.f_flag = ST_RDONLY | ST_NOSUID | ST_NODEV;
    fuse_reply_statfs(r, &st);
  }

  // Everything that would change the tree.
  static void readOnly(fuse_req_t r) { fuse_reply_err(r, EROFS); }
  static void setattr(fuse_req_t r, fuse_ino_t, struct stat*, int, fuse_file_info*) { readOnly(r); }
  static void mknod(fuse_req_t r, fuse_ino_t, const char*, mode_t, dev_t) { readOnly(r); }
  static void mkdir(fuse_req_t r, fuse_ino_t, const char*, mode_t) { readOnly(r); }
  static void unlink(fuse_req_t r, fuse_ino_t, const char*) { readOnly(r); }
  static void symlink(fuse_req_t r, const char*, fuse_ino_t, const char*) { readOnly(r); }
  static void rename(fuse_req_t r, fuse_ino_t, const char*, fuse_ino_t, const char*, unsigned int) {
    readOnly(r);
  }
  static void link(fuse_req_t r, fuse_ino_t, fuse_ino_t, const char*) { readOnly(r); }
  static void write(fuse_req_t r, fuse_ino_t, const char*, size_t, off_t, fuse_file_info*) {
    readOnly(r);
  }
  static void create(fuse_req_t r, fuse_ino_t, const char*, mode_t, fuse_file_info*) {
    readOnly(r);
  }
  static void setxattr(fuse_req_t r, fuse_ino_t, const char*, const char*, size_t, int) {
    readOnly(r);
  }
  static void removexattr(fuse_req_t r, fuse_ino_t, const char*) { readOnly(r); }
  static void fallocate(fuse_req_t r, fuse_ino_t, int, off_t, off_t, fuse_file_info*) {
    readOnly(r);
  }
};

const fuse_lowlevel_ops& RemoteFs::operations() {
  static const fuse_lowlevel_ops ops = [] {
    fuse_lowlevel_ops o{};
    o.init = Ops::init;
    o.lookup = Ops::lookup;
    o.forget = Ops::forget;
    o.forget_multi = Ops::forgetMulti;
    o.getattr = Ops::getattr;
    o.readlink = Ops::readlink;
    o.open = Ops::open;
    o.read = Ops::read;
    o.release = Ops::release;
    o.opendir = Ops::opendir;
    o.readdir = Ops::readdir;
    o.readdirplus = Ops::readdirplus;
    o.releasedir = Ops::releasedir;
    o.statfs = Ops::statfs;
    o.setattr = Ops::setattr;
    o.mknod = Ops::mknod;
    o.mkdir = Ops::mkdir;
    o.unlink = Ops::unlink;
    o.rmdir = Ops::unlink;
    o.symlink = Ops::symlink;
    o.rename = Ops::rename;
    o.link = Ops::link;
    o.write = Ops::write;
    o.create = Ops::create;
    o.setxattr = Ops::setxattr;
    o.removexattr = Ops::removexattr;
    o.fallocate = Ops::fallocate;
    return o;
  }();
  return ops;
}

}  // namespace peekfs::mount
