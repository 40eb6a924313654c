// get: copies remote files the way cp and scp would. Where the bytes go, and
// how no partial file ever carries a final name, is destination.h's part.
// With -r, the copy runs while the tree is walked: each directory is made as
// its parent is listed, and its files are handed to up to eight copying
// threads through a short queue, so that files arrive at once and what the
// copy holds is what the walk holds (walk.h), however large the tree.
//
// Links below an operand (and an operand that is a link, with -r) are copied
// as links, as cp -a copies them, where the helper can read their targets;
// the target is text, made relative to the directory's descriptor and never
// followed (destination.h). With -L each link is followed instead, as cp -L
// does: what it points to on the served machine (inside the operand or not)
// is copied under the link's name; a link that points nowhere or into a
// loop of links fails alone, and a link to a directory that holds it is not
// followed ("cannot copy cyclic symbolic link").
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "client/cli/commands.h"
#include "client/cli/destination.h"
#include "client/cli/progress.h"
#include "client/cli/walk.h"
#include "client/lib/escape.h"
#include "client/lib/write_behind.h"
#include "protocol/extensions.h"
#include "protocol/mode.h"

namespace peekfs::cli {
namespace {

void note(std::string_view text) {
  reportEscaped(text);
}

// How many files are copied at once, and the bytes of READs all of them
// together keep in flight: what a copy holds stays within both.
constexpr size_t kFilesInFlight = 8;
constexpr uint64_t kReadBytesInFlight = 16 << 20;
constexpr uint32_t kLargestRead = 1 << 20;
constexpr size_t kReadsPerFile = 8;
// Files found but not yet taken by a copying thread: past this the walk waits.
constexpr size_t kFilesQueued = 256;
// Links to directories that -L found and has yet to walk: past this the rest
// is left out and reported, so that a tree of links cannot grow the copy.
constexpr size_t kLinkedDirectoriesHeld = 65536;
// From this size on a file is written out on a thread of its own: for a
// smaller one, starting the thread costs more than the overlap saves.
constexpr int64_t kWriteBehindFrom = 1 << 20;

// The READs for a file of `size` bytes (as listed; it may have changed) when
// `files` files are copied at once: as many in flight as the file needs and
// its share of the bytes and of the window allows.
client::PipelineOptions readPlan(int64_t size, size_t files, int64_t window) {
  // One byte more than the file holds: the READ that meets the end comes back
  // short. A size not known may be large.
  uint64_t want = size < 0 ? kReadBytesInFlight : static_cast<uint64_t>(size) + 1;
  uint64_t needed = (want + kLargestRead - 1) / kLargestRead;
  uint64_t byBytes = kReadBytesInFlight / files / kLargestRead;
  uint64_t byWindow = static_cast<uint64_t>(std::max<int64_t>(window, 1)) / files;
  uint64_t depth = std::min({needed, byBytes, byWindow, uint64_t{kReadsPerFile}});
  return {kLargestRead, static_cast<size_t>(std::max<uint64_t>(depth, 1))};
}

// The last component of a remote operand: "/a/b/" gives "b", "/a/.." gives
// "..", "/" gives "".
std::string lastComponent(std::string_view path) {
  while (!path.empty() && path.ends_with('/')) path.remove_suffix(1);
  return std::string(path.substr(path.rfind('/') + 1));
}

// As cp -r: an operand ending in "." or ".." (or the root) is copied as its
// contents, not under a name of its own.
bool copiesContents(const std::string& last) {
  return last.empty() || last == "." || last == "..";
}

// A local path split into the directory that holds it and its last name.
struct LocalName {
  std::string dir;
  std::string name;
};

std::optional<LocalName> splitLocal(std::string path) {
  if (path.ends_with('/')) return std::nullopt;  // names a directory, which it is not
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return LocalName{".", path};
  return LocalName{slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

bool isLocalDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A directory of the copy, from the walk's meeting it until everything in it
// is copied. With -p its mode and time are set when the last reference goes,
// after its contents changed them: files and subdirectories hold their
// directory.
struct CopyDir {
  std::shared_ptr<const LocalDir> root;  // the operand's local directory
  std::shared_ptr<CopyDir> parent;
  std::string relative;  // below root; "" for the root itself
  uint32_t mode = 0;
  int64_t mtimeNs = 0;
  bool preserve = false;
  bool unusable = false;             // could not be opened: reported, left alone
  size_t depth = 0;                  // below its operand, links followed included
  std::optional<uint64_t> dev, ino;  // what it is, where the helper reports ids
  std::shared_ptr<LocalDir> open;    // while the walk hands over its listing

  ~CopyDir() {
    if (!preserve || unusable) return;
    open.reset();
    Result<LocalDir> dir = LocalDir::openBelow(*root, relative);
    if (!dir.ok()) return;  // reported when its files were copied, or never made
    (void)applyMode(dir->fd(), mode, true);
    (void)applyTime(dir->fd(), mtimeNs);
  }
};

// One file to copy.
struct FileJob {
  std::string remote;
  std::shared_ptr<const LocalDir> dir;
  std::string name;
  int64_t size = 0;                 // as listed; negative when not known (a link followed)
  bool followLink = false;          // the destination the user named
  std::shared_ptr<CopyDir> holder;  // kept until the file is copied
};

class Copier {
 public:
  explicit Copier(Context& ctx)
      : ctx_(ctx),
        recursive_(ctx.options.flags.has("recursive")),
        keep_(ctx.options.flags.has("preserve")),
        noClobber_(ctx.options.flags.has("no-clobber")),
        quiet_(ctx.options.flags.has("quiet")),
        follow_(ctx.options.flags.has("dereference")),
        readLinks_(ctx.client.extensions().has(Extension::kReadlink)) {}

  int run() {
    std::vector<std::string> sources = ctx_.options.args;
    std::string local = ".";
    if (sources.size() > 1) {
      local = sources.back();
      sources.pop_back();
    }
    if (local == "-") {
      if (sources.size() != 1) return usage("'-' (standard output) takes one file");
      return copyToStandardOutput(sources[0]);
    }
    bool intoDirectory = isLocalDirectory(local);
    if (sources.size() > 1 && !intoDirectory) {
      return usage("target " + client::quoteName(local) + " is not a directory");
    }
    (void)processUmask();
    std::string label = sources.size() == 1
                            ? client::quoteName(sources[0]) + " -> " + client::quoteName(local)
                            : client::quoteName(local);
    progress_.emplace(label, 0, !quiet_ && Progress::smartTerminal());
    startWorkers();
    copySources(sources, local, intoDirectory);
    closeQueue();
    if (quiet_ || found_ == 0) return ctx_.status;
    if (singleFile_ && kept_ == 1) {
      progress_->finish(false);
      writeStderr(label + ": not overwritten\n");
    } else {
      progress_->finish(allCopied_);
    }
    return ctx_.status;
  }

 private:
  int usage(const std::string& text) {
    note("get: " + text);
    ctx_.status = 1;
    return ctx_.status;
  }

  int copyToStandardOutput(const std::string& remote) {
    client::ChunkSink toOutput = [&](std::span<const uint8_t> data) { return ctx_.out.raw(data); };
    client::Outcome<client::FileRead> read = ctx_.client.readFile(remote, toOutput);
    if (!read.ok()) (void)ctx_.fail(remote, read.error());
    return ctx_.status;
  }

  void copySources(const std::vector<std::string>& sources, const std::string& local,
                   bool intoDirectory) {
    std::vector<client::Outcome<statReply>> stats = ctx_.client.statEach(sources);
    std::shared_ptr<const LocalDir> into;  // LOCAL as a directory, opened once
    std::vector<WalkDir> roots;
    for (size_t i = 0; i < sources.size() && !stopped_; ++i) {
      const std::string& remote = sources[i];
      if (!stats[i].ok()) {
        (void)fail(remote, stats[i].error());
        continue;
      }
      statReply st = std::move(*stats[i]);
      std::string last = lastComponent(remote);
      if (st.Type == kindname::kOther) {
        note("get: skipping special file " + client::quoteName(remote));
        continue;
      }
      bool link = st.Type == kindname::kSymlink;
      if (link && follow_) {
        // What the link points to: a directory, or (ENOTDIR) something OPEN follows to.
        client::Outcome<statReply> through = ctx_.client.stat(joinPath(remote, "."));
        if (through.ok()) {
          st = std::move(*through);
        } else if (!pointsAtNonDirectory(through.error())) {
          (void)fail(remote, cannotFollow(through.error()));
          continue;
        }
      }
      bool directory = st.Type == kindname::kDirectory;
      if (directory && !recursive_) {
        note("get: -r not given; omitting directory " + client::quoteName(remote));
        ctx_.status = 1;
        continue;
      }
      // Where it goes: `dir` holds `name`, or (for contents) `dir` is the copy.
      std::optional<LocalName> target;
      if (intoDirectory) {
        if (!into && !openInto(local, into)) return;
        if (!copiesContents(last)) target = LocalName{"", last};
      } else {
        target = splitLocal(local);
        if (!target) {
          (void)failLocal(local, Status::System(ENOTDIR, "not a directory"));
          continue;
        }
      }
      std::shared_ptr<const LocalDir> dir = into;
      if (!intoDirectory) {
        Result<LocalDir> parent = LocalDir::openNamed(target->dir);
        if (!parent.ok()) {
          (void)failLocal(local, parent.status());
          continue;
        }
        dir = std::make_shared<const LocalDir>(std::move(*parent));
      }
      if (!directory) {
        std::string name = target ? target->name : last;
        if (link && copiesLinks()) {
          // As cp -r: the operand itself is a link, and the copy is one.
          client::Outcome<std::string> text = ctx_.client.readlink(remote);
          if (!text.ok()) {
            (void)fail(remote, text.error());
          } else {
            placeLink(*dir, name, *text, st.MtimeNs);
          }
          continue;
        }
        singleFile_ = sources.size() == 1;
        // A file, or a link that OPEN follows.
        enqueue({remote, dir, name, link ? -1 : st.Size, !intoDirectory, nullptr});
        continue;
      }
      std::shared_ptr<const LocalDir> root = dir;
      if (target) {
        Result<LocalDir> made = dir->makeChild(target->name);
        if (!made.ok()) {
          (void)failLocal(dir->pathOf(target->name), made.status());
          continue;
        }
        root = std::make_shared<const LocalDir>(std::move(*made));
      }
      auto state = std::make_shared<CopyDir>();
      state->root = root;
      state->mode = st.Mode;
      state->mtimeNs = st.MtimeNs;
      state->preserve = keep_;
      state->dev = st.Dev;
      state->ino = st.Ino;
      listEntry meta{st.Mode, st.MtimeNs, last, st.Size, st.Type};
      roots.push_back({remote, 0, roots.size(), kNoParent, meta, 0, std::move(state)});
    }
    WalkCallbacks callbacks;
    callbacks.childData = [this](const WalkDir& dir, const listEntry& e) {
      return madeSubdirectory(dir, e);
    };
    callbacks.listed = [this](const WalkDir& dir, std::vector<listEntry>& entries) {
      listed(dir, entries);
    };
    // The directories that -L found behind links are walked after the walk
    // that found them, as operands of their own: the walk goes into
    // directories only.
    while (!roots.empty() && !stopped_) {
      if (!walkTree(ctx_, std::move(roots), {.cutOff = "copied"}, callbacks)) stop();
      roots = std::move(linkedDirectories_);
      linkedDirectories_.clear();
      for (size_t i = 0; i < roots.size(); ++i) roots[i].id = roots[i].root = i;
    }
  }

  bool copiesLinks() const { return recursive_ && !follow_ && readLinks_; }

  // A following STAT ("link/.") that failed because the link points at
  // something that is not a directory.
  static bool pointsAtNonDirectory(const client::Error& error) {
    return error.isServer() && error.name() == ErrorName::kENOTDIR;
  }

  // cp -L's words for a link that cannot be followed: it points nowhere, or
  // into a loop of links.
  static client::Error cannotFollow(const client::Error& error) {
    if (!error.isServer()) return error;
    return client::Error::server(error.errnoName(),
                                 std::string("cannot stat: ") + strerror(error.errnoValue()));
  }

  bool openInto(const std::string& local, std::shared_ptr<const LocalDir>& into) {
    Result<LocalDir> dir = LocalDir::openNamed(local);
    if (!dir.ok()) {
      (void)failLocal(local, dir.status());
      return false;
    }
    into = std::make_shared<const LocalDir>(std::move(*dir));
    return true;
  }

  // The local directory of a directory being listed, opened from its root
  // without following a link; null when it could not be.
  std::shared_ptr<LocalDir> openOf(const WalkDir& dir) {
    auto* state = static_cast<CopyDir*>(dir.data.get());
    if (state == nullptr || state->unusable) return nullptr;  // reported already
    if (!state->open) {
      Result<LocalDir> opened = LocalDir::openBelow(*state->root, state->relative);
      if (!opened.ok()) {
        (void)failLocal(state->root->pathOf(state->relative), opened.status());
        state->unusable = true;  // nothing goes into it
        return nullptr;
      }
      state->open = std::make_shared<LocalDir>(std::move(*opened));
    }
    return state->open;
  }

  // Makes the subdirectory `e` of `dir` as the walk meets it, and gives what
  // the walk keeps with it until it is listed.
  std::shared_ptr<void> madeSubdirectory(const WalkDir& dir, const listEntry& e) {
    std::shared_ptr<LocalDir> here = openOf(dir);
    if (!here) return nullptr;
    // Below a link that -L followed, a directory may be one the copy is in.
    if (follow_ && cyclic(static_cast<const CopyDir*>(dir.data.get()), joinPath(dir.path, e.Name),
                          e.Dev, e.Ino)) {
      return nullptr;
    }
    Result<LocalDir> made = here->makeChild(e.Name);
    if (!made.ok()) {
      (void)failLocal(here->pathOf(e.Name), made.status());
      return nullptr;
    }
    return childDir(std::static_pointer_cast<CopyDir>(dir.data), e.Name, e);
  }

  // What the copy keeps for the subdirectory `name` of `parent`, whose status
  // `st` is a listing entry or a STAT reply.
  template <typename Facts>
  std::shared_ptr<CopyDir> childDir(const std::shared_ptr<CopyDir>& parent, const std::string& name,
                                    const Facts& st) const {
    auto state = std::make_shared<CopyDir>();
    state->root = parent->root;
    state->parent = parent;
    state->relative = parent->relative.empty() ? name : parent->relative + "/" + name;
    state->mode = st.Mode;
    state->mtimeNs = st.MtimeNs;
    state->preserve = keep_;
    state->depth = parent->depth + 1;
    state->dev = st.Dev;
    state->ino = st.Ino;
    return state;
  }

  void listed(const WalkDir& dir, const std::vector<listEntry>& entries) {
    std::shared_ptr<LocalDir> here = openOf(dir);
    if (!here) return;
    auto state = std::static_pointer_cast<CopyDir>(dir.data);
    std::vector<const listEntry*> links;
    for (const listEntry& e : entries) {
      if (stopped_) break;
      std::string from = joinPath(dir.path, e.Name);
      if (e.Type == kindname::kFile) {
        enqueue({std::move(from), here, e.Name, e.Size, false, state});
      } else if (e.Type == kindname::kSymlink) {
        links.push_back(&e);
      } else if (e.Type != kindname::kDirectory) {
        note("get: skipping special file " + client::quoteName(from));
      }
    }
    if (!links.empty() && !stopped_) copyLinks(dir, here, state, links);
    state->open.reset();  // the files queued hold it while they need it
  }

  // The links of one directory: as links, followed (-L), or skipped where
  // the helper cannot read their targets.
  void copyLinks(const WalkDir& dir, const std::shared_ptr<LocalDir>& here,
                 const std::shared_ptr<CopyDir>& state,
                 const std::vector<const listEntry*>& links) {
    std::vector<std::string> paths;
    for (const listEntry* e : links) paths.push_back(joinPath(dir.path, e->Name));
    if (follow_) return followLinks(here, state, links, paths);
    if (!readLinks_) {
      for (const std::string& path : paths) {
        note("get: skipping symbolic link " + client::quoteName(path) +
             " (its target cannot be read)");
      }
      return;
    }
    std::vector<client::Outcome<std::string>> targets = ctx_.client.readlinkEach(paths);
    for (size_t i = 0; i < links.size() && !stopped_; ++i) {
      if (!targets[i].ok()) {
        (void)fail(paths[i], targets[i].error());
        continue;
      }
      placeLink(*here, links[i]->Name, *targets[i], links[i]->MtimeNs);
    }
  }

  void placeLink(const LocalDir& dir, const std::string& name, const std::string& target,
                 int64_t mtimeNs) {
    if (noClobber_ && existsIn(dir, name)) {
      std::lock_guard lock(shared_);
      ++kept_;
      if (!quiet_) note("get: " + client::quoteName(dir.pathOf(name)) + " not overwritten");
      return;
    }
    Status made = makeLink(dir, name, target, keep_ ? std::optional(mtimeNs) : std::nullopt);
    if (!made.ok()) (void)failLocal(dir.pathOf(name), made);
  }

  // -L: each link stands for what it points to. A following STAT tells a
  // directory (walked later) from the rest (copied as files: OPEN follows).
  void followLinks(const std::shared_ptr<LocalDir>& here, const std::shared_ptr<CopyDir>& state,
                   const std::vector<const listEntry*>& links,
                   const std::vector<std::string>& paths) {
    std::vector<std::string> through;
    for (const std::string& path : paths) through.push_back(joinPath(path, "."));
    std::vector<client::Outcome<statReply>> stats = ctx_.client.statEach(through);
    for (size_t i = 0; i < links.size() && !stopped_; ++i) {
      const std::string& name = links[i]->Name;
      if (stats[i].ok()) {
        followDirectory(*here, state, name, paths[i], *stats[i]);
      } else if (pointsAtNonDirectory(stats[i].error())) {
        enqueue({paths[i], here, name, -1, false, state});
      } else {
        (void)fail(paths[i], cannotFollow(stats[i].error()));
      }
    }
  }

  // Whether the directory of these ids is `from` or holds it, as cp -L
  // tells it (reported); never where the helper reports no ids.
  bool cyclic(const CopyDir* from, const std::string& path, std::optional<uint64_t> dev,
              std::optional<uint64_t> ino) {
    for (const CopyDir* up = from; up != nullptr && ino; up = up->parent.get()) {
      if (up->ino == ino && up->dev == dev) {
        (void)failLocal(path, Status::System(ELOOP, "cannot copy cyclic symbolic link"));
        return true;
      }
    }
    return false;
  }

  // A link to a directory, under -L: made here and walked after this walk,
  // unless it is a directory that holds the link (a loop) or too deep.
  void followDirectory(const LocalDir& here, const std::shared_ptr<CopyDir>& parent,
                       const std::string& name, const std::string& path, const statReply& st) {
    if (cyclic(parent.get(), path, st.Dev, st.Ino)) return;
    if (parent->depth + 1 >= kMaxWalkDepth || linkedDirectories_.size() >= kLinkedDirectoriesHeld) {
      bool deep = parent->depth + 1 >= kMaxWalkDepth;
      (void)failLocal(path, Status::System(deep ? ELOOP : ENOMEM,
                                           deep ? "deeper than " + std::to_string(kMaxWalkDepth) +
                                                      " levels; not copied"
                                                : "too many links to directories; not copied"));
      return;
    }
    Result<LocalDir> made = here.makeChild(name);
    if (!made.ok()) {
      (void)failLocal(here.pathOf(name), made.status());
      return;
    }
    std::shared_ptr<CopyDir> state = childDir(parent, name, st);
    listEntry meta{st.Mode, st.MtimeNs, name, st.Size, st.Type};
    linkedDirectories_.push_back({path, 0, 0, kNoParent, meta, 0, std::move(state)});
  }

  void startWorkers() {
    // std::async runs the work at get() if no thread can be had; then the
    // queue is drained when it closes.
    for (size_t i = 0; i < kFilesInFlight; ++i) {
      workers_.push_back(std::async(std::launch::async, [this] { work(); }));
    }
  }

  // Waits for the queue to have room; the walk pauses meanwhile.
  void enqueue(FileJob job) {
    std::unique_lock lock(queueMutex_);
    roomInQueue_.wait(lock, [&] { return queue_.size() < kFilesQueued || stopped_; });
    if (stopped_) return;
    {
      std::lock_guard shared(shared_);
      progress_->expect(static_cast<uint64_t>(std::max<int64_t>(job.size, 0)));
      ++found_;
    }
    queue_.push_back(std::move(job));
    jobInQueue_.notify_one();
  }

  void closeQueue() {
    {
      std::lock_guard lock(queueMutex_);
      queueClosed_ = true;
    }
    jobInQueue_.notify_all();
    for (std::future<void>& w : workers_) w.get();
  }

  void work() {
    for (;;) {
      FileJob job;
      bool alone = false;  // no other file is being copied or waits
      {
        std::unique_lock lock(queueMutex_);
        jobInQueue_.wait(lock, [&] { return !queue_.empty() || queueClosed_ || stopped_; });
        if (queue_.empty() || stopped_) return;
        job = std::move(queue_.front());
        queue_.pop_front();
        alone = queue_.empty() && copying_ == 0;
        ++copying_;
      }
      roomInQueue_.notify_one();
      client::PipelineOptions reads = readPlan(job.size, kFilesInFlight, ctx_.client.window());
      if (!copyFile(job, reads, alone)) allCopied_ = false;
      std::lock_guard lock(queueMutex_);
      --copying_;
    }
  }

  // ctx_.fail for any thread; stops the copy when the connection or the
  // output failed.
  bool fail(std::string_view what, const client::Error& error) {
    bool stop = false;
    {
      std::lock_guard lock(shared_);
      stop = ctx_.fail(what, error);
      allCopied_ = false;
    }
    if (stop) this->stop();
    return false;
  }

  void stop() {
    std::lock_guard lock(queueMutex_);
    stopped_ = true;
    roomInQueue_.notify_all();
    jobInQueue_.notify_all();
  }

  bool failLocal(std::string_view what, const Status& status) {
    return fail(what, client::Error::local(status));
  }

  // Reads the file into `out`. A large file copied `alone` is written out
  // on a thread of its own while the next pieces are read, so that reading
  // the helper's pipe and writing the file overlap. Files copied side by side
  // overlap already: there the thread costs more than it gains.
  client::Outcome<uint64_t> readInto(uint64_t handle, int64_t size, bool alone,
                                     FileDestination& out, client::PipelineOptions reads) {
    client::ChunkSink toFile = [&](std::span<const uint8_t> data) {
      Status s = out.write(data);
      if (s.ok()) advance(data.size());
      return s;
    };
    std::unique_ptr<client::WriteBehindSink> behind;
    if (alone && size >= kWriteBehindFrom) {
      behind = client::WriteBehindSink::start(out.fd(), toFile, [&](size_t n) { advance(n); });
    }
    if (!behind) return ctx_.client.readAll(handle, toFile, reads);
    client::Outcome<uint64_t> copied = ctx_.client.readAll(handle, *behind, reads);
    Status written = behind->finish();
    if (copied.ok() && !written.ok()) return client::Error::local(written);
    return copied;
  }

  void advance(size_t bytes) {
    std::lock_guard lock(shared_);
    progress_->advance(bytes);
  }

  bool copyFile(const FileJob& job, client::PipelineOptions reads, bool alone) {
    std::string shown = job.dir->pathOf(job.name);
    if (noClobber_ && existsIn(*job.dir, job.name)) {  // as cp -n
      std::lock_guard lock(shared_);
      ++kept_;
      if (!quiet_ && !singleFile_) note("get: " + client::quoteName(shown) + " not overwritten");
      return true;
    }
    client::Outcome<openReply> opened = ctx_.client.open(job.remote);
    if (!opened.ok()) return fail(job.remote, opened.error());
    Result<FileDestination> out = FileDestination::open(*job.dir, job.name, job.followLink);
    if (!out.ok()) {
      (void)ctx_.client.close(opened->Handle);
      return failLocal(shown, out.status());
    }
    client::Outcome<uint64_t> copied = readInto(opened->Handle, opened->Size, alone, *out, reads);
    client::Outcome<closeReply> closed = copied.ok() || !copied.error().isTransport()
                                             ? ctx_.client.close(opened->Handle)
                                             : client::Outcome<closeReply>(copied.error());
    Status committed =
        copied.ok() ? out->commit(opened->Mode, opened->MtimeNs, keep_) : Status::Ok();
    if (!copied.ok()) {
      bool local = copied.error().kind() == client::Error::Kind::kLocal;
      return fail(local ? out->path() : job.remote, copied.error());
    }
    if (!committed.ok()) return failLocal(out->path(), committed);
    if (!closed.ok()) return fail(job.remote, closed.error());
    return true;
  }

  Context& ctx_;
  bool recursive_, keep_, noClobber_, quiet_;
  bool follow_;                             // -L: links stand for what they point to
  bool readLinks_;                          // the helper can read link targets
  std::vector<WalkDir> linkedDirectories_;  // found behind links by -L, to be walked
  std::optional<Progress> progress_;
  std::mutex shared_;        // guards ctx_, the progress and the counts while files are copied
  size_t found_ = 0;         // files queued
  size_t kept_ = 0;          // files -n left as they were
  bool singleFile_ = false;  // one operand, a file: the summary tells what became of it
  std::atomic<bool> allCopied_{true};

  std::mutex queueMutex_;  // guards the queue and stopped_'s waiters
  std::condition_variable jobInQueue_, roomInQueue_;
  std::deque<FileJob> queue_;
  bool queueClosed_ = false;
  std::atomic<bool> stopped_{false};  // the connection or the output failed
  size_t copying_ = 0;                // files being copied; guarded by queueMutex_
  std::vector<std::future<void>> workers_;
};

}  // namespace

int runGet(Context& ctx) {
  return Copier(ctx).run();
}

}  // namespace peekfs::cli
