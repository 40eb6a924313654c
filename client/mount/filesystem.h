// The remote tree as a read-only FUSE file system: the kernel's requests
// answered with STAT, LIST, OPEN, READ and CLOSE through one client.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "client/lib/client.h"
#include "client/mount/attributes.h"
#include "client/mount/file_ahead.h"
#include "client/mount/fuse_api.h"
#include "client/mount/list_ahead.h"
#include "client/mount/nodes.h"
#include "client/mount/open_file.h"
#include "client/mount/sweeper.h"

namespace peekfs::mount {

struct FsSettings {
  // How long attributes, names and listings are believed.
  std::chrono::milliseconds cacheTimeout{1000};
  Owner owner;
  ReadAhead readAhead;
  // List the subdirectories of each listed directory in the background.
  bool listAhead = true;
  // Small files kept fetched ahead of a tool that reads a directory's files
  // in order: N to 2N of them, asked for N at a time; 0 fetches nothing ahead.
  size_t filesAhead = 8;
  // Puts `content` into the kernel's page cache of `ino` from offset 0;
  // false when it could not. Unset: nothing is put there.
  std::function<bool(uint64_t ino, std::string_view content)> storeInKernel;
  // Asks the kernel to let go of `name` in directory `parent` (it forgets
  // the node once nothing uses it); false when it could not. Unset: the
  // kernel keeps what it likes.
  std::function<bool(uint64_t parent, std::string_view name)> forgetInKernel;
  // Run by a sweep that finds the file system idle: the client lets go of
  // what it keeps for reuse. Unset: nothing.
  std::function<void()> atIdle;
  // Run once, by the first open: the kernel has finished setting up the
  // mount by then (its settings, such as the read-ahead size, are final).
  std::function<void()> atFirstOpen;
};

// Safe for concurrent use: libfuse calls it from several threads.
class RemoteFs {
 public:
  // REQUIRES: `client` has an open session and outlives this object.
  RemoteFs(client::Client& client, std::string rootPath, const RemoteAttr& rootAttr,
           FsSettings settings);
  ~RemoteFs();
  RemoteFs(const RemoteFs&) = delete;
  RemoteFs& operator=(const RemoteFs&) = delete;

  // The operations to give fuse_session_new, with this object as user data.
  static const fuse_lowlevel_ops& operations();

  // True once the connection failed: every request fails with EIO since.
  bool dead() const { return dead_.load(); }
  // True when the connection failed while serving (not by kill()).
  bool brokenByHelper() const { return broken_.load(); }
  // Fails every request from now on; stops the background listing.
  void kill();
  // Gives memory back every second while the file system serves: expired
  // listings and files fetched ahead, and (through forgetInKernel) the
  // files the kernel holds beyond a bound. REQUIRES: forgetInKernel works
  // from the first call until stopSweeping() returns; not called from a request.
  void startSweeping();
  void stopSweeping();
  // One round of that.
  void sweep();
  // Reads the root and its subdirectories through the kernel, at
  // `mountpoint`, once the listings made at start are in (if they come
  // soon): the kernel then holds their names itself, and a walk down from
  // the top asks nothing of the first two levels while they are believed.
  // Reads only what those listings answer, and starts no listing ahead.
  // Blocks. REQUIRES: the file system is mounted there and served by other
  // threads.
  void fillKernelCache(const std::string& mountpoint);
  // Sweeps now rather than within the second when the kernel holds many nodes.
  void sweepSoonIfLarge();

 private:
  friend struct Ops;
  struct DirHandle;

  void lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
  void getattr(fuse_req_t req, fuse_ino_t ino);
  void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  void read(fuse_req_t req, size_t size, off_t off, fuse_file_info* fi);
  void release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  void readlink(fuse_req_t req, fuse_ino_t ino);
  void opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  // Lists the directory at `path` (of reported size `size`) for `dir`: whole
  // when it is small enough to keep, else in pages where the helper offers them.
  client::Outcome<bool> fillDir(DirHandle& dir, const std::string& path, int64_t size, bool listOn);
  void closeDir(DirHandle* dir);
  void readdir(fuse_req_t req, size_t size, off_t off, fuse_file_info* fi, bool plus);

  // A directory's listing: from the cache, else by LIST. With `listOn`, its
  // subdirectories are listed ahead.
  client::Outcome<std::shared_ptr<const Listing>> listing(const std::string& path, bool listOn);
  // Notes a lookup in `dir` that its listing could not answer; a second one
  // has the directory listed in the background, so that the lookups that
  // follow there (git status, say, looks up every file) need no round trip.
  void noteLookupMiss(uint64_t ino, const NodeView& dir);
  // Fetches the files that follow `node` in its directory when the files
  // opened there come in the directory's order.
  void fetchAheadOf(uint64_t ino, const NodeView& node);
  // Hands the kernel an open file: `file` with its attributes `attr`.
  void replyOpen(fuse_req_t req, uint64_t ino, fuse_file_info* fi, const RemoteAttr& attr,
                 OpenFile* file);

  // The errno for `error`; a broken connection kills the file system.
  int fail(const client::Error& error);
  fuse_entry_param entry(uint64_t ino, const RemoteAttr& attr) const;
  double timeoutSeconds() const;
  Clock::time_point expiry() const;

  client::Client& client_;
  const FsSettings settings_;
  const Shown shown_;
  NodeTable nodes_;
  ListingCache listings_;
  // Files and directories the kernel has open: the kernel sends no release
  // for those still open when the file system goes away.
  std::mutex openLock_;
  std::unordered_set<OpenFile*> openFiles_;
  std::unordered_set<DirHandle*> openDirs_;
  std::atomic<bool> dead_{false};
  // The thread in fillKernelCache(), as the kernel names it in requests; 0 when none.
  std::atomic<pid_t> filler_{0};
  std::atomic<bool> broken_{false};

  // Directories listed ahead; none without list-ahead or a cache time.
  std::unique_ptr<ListAhead> listAhead_;

  // Files fetched ahead; none when settings_.filesAhead is 0.
  std::unique_ptr<FileAhead> fileAhead_;
  // Per directory, the place in its listing of the file opened last there,
  // and where the files fetched ahead of it end.
  struct OpenOrder {
    size_t last = 0;
    size_t aheadTo = 0;
  };
  std::mutex openOrderLock_;
  std::unordered_map<uint64_t, OpenOrder> openOrder_;
  // Per directory, lookups lately that its listing could not answer.
  std::mutex missesLock_;
  std::unordered_map<uint64_t, uint32_t> misses_;
  std::once_flag firstOpen_;
  std::mutex sweeperLock_;
  std::unique_ptr<Sweeper> sweeper_;
  // Requests served, and as many at the last sweep: none since means idle.
  std::atomic<uint64_t> served_{0};
  uint64_t servedAtSweep_ = 0;  // the sweeper's own
  bool trimmedIdle_ = false;    // the sweeper's own: the heap was trimmed since the last drop
};

}  // namespace peekfs::mount
