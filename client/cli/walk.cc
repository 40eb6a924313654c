#include "client/cli/walk.h"

#include <string.h>

#include <algorithm>
#include <deque>
#include <future>
#include <set>
#include <unordered_set>

#include "client/lib/escape.h"

namespace peekfs::cli {
namespace {

// One LIST batch on its way: the directories and, once it is done, their outcomes.
struct Batch {
  std::vector<WalkDir> dirs;
  std::future<std::vector<client::Outcome<listResult>>> listed;
};

// What a directory waiting in the queue costs, roughly.
size_t costOf(const WalkDir& d) {
  return sizeof(WalkDir) + d.path.capacity() + d.meta.Name.capacity() + d.meta.Type.capacity();
}

}  // namespace

// A directory that may be read but not searched is listed with no entries
// (its entries cannot be described). An empty listing is therefore checked
// with a STAT of "DIR/.", which needs search permission on DIR: refused, the
// directory is reported as unreadable instead of shown empty.
std::vector<client::Outcome<listResult>> listChecked(client::Client& client,
                                                     std::span<const std::string> paths,
                                                     std::span<const int64_t> sizeHints,
                                                     client::ListDetail detail) {
  std::vector<client::Outcome<listResult>> listed = client.listEach(paths, sizeHints, detail);
  std::vector<std::string> probes;
  std::vector<size_t> of;
  for (size_t i = 0; i < listed.size(); ++i) {
    if (listed[i].ok() && listed[i]->Entries.empty()) {
      probes.push_back(joinPath(paths[i], "."));
      of.push_back(i);
    }
  }
  if (probes.empty()) return listed;
  std::vector<client::Outcome<statReply>> stats = client.statEach(probes);
  for (size_t j = 0; j < stats.size(); ++j) {
    if (stats[j].ok()) continue;
    const client::Error& e = stats[j].error();
    if (e.isTransport()) {
      listed[of[j]] = e;
    } else if (e.isServer() && e.name() == ErrorName::kEACCES) {
      listed[of[j]] = client::Error::server(e.errnoName(), "Permission denied");
    }
  }
  return listed;
}

namespace {

// The order in which tree draws directories: by operand, then depth first
// with names in byte order. Names hold no '/' or NUL, so comparing paths with
// '/' taken as the lowest byte gives it.
struct PreOrder {
  bool operator()(const WalkDir& a, const WalkDir& b) const {
    if (a.root != b.root) return a.root < b.root;
    auto key = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
    return std::lexicographical_compare(a.path.begin(), a.path.end(), b.path.begin(), b.path.end(),
                                        [&](char x, char y) { return key(x) < key(y); });
  }
};

class Walk {
 public:
  Walk(Context& ctx, const WalkOptions& options, const WalkCallbacks& callbacks)
      : ctx_(ctx),
        limit_(std::min(options.listBelowDepth, kMaxWalkDepth)),
        cutOff_(options.cutOff),
        depthFirstBytes_(options.depthFirstBytes),
        maxPendingBytes_(options.maxPendingBytes),
        maxHeldBytes_(options.maxHeldBytes),
        entriesHeld_(options.entriesHeld),
        heldNow_(options.heldNow),
        preOrder_(options.preOrder),
        detail_(options.detail),
        callbacks_(callbacks) {}

  // Waits for the LISTs still in flight: they use the client, which the
  // caller may destroy once the walk returns.
  ~Walk() {
    for (Batch& b : inFlight_) {
      if (b.listed.valid()) b.listed.wait();
    }
  }

  bool run(std::vector<WalkDir> roots) {
    nextId_ = roots.size();
    for (size_t i = 0; i < roots.size(); ++i) {
      roots[i].root = i;
      rootPaths_.push_back(roots[i].path);
    }
    std::unordered_set<std::string_view> seenRoots;
    for (WalkDir& d : roots) {
      if (d.depth < limit_ && seenRoots.insert(rootPaths_[d.root]).second) enqueue(std::move(d));
    }
    roots_.insert(rootPaths_.begin(), rootPaths_.end());
    for (;;) {
      while (inFlight_.size() < kWalkListsInFlight && pendingCount() > 0) launch();
      if (inFlight_.empty()) return true;
      Batch batch = std::move(inFlight_.front());
      inFlight_.pop_front();
      if (!take(batch)) return false;
    }
  }

  const WalkStats& stats() const { return stats_; }

 private:
  size_t pendingCount() const { return preOrder_ ? ordered_.size() : pending_.size(); }

  WalkDir takeNext() {
    if (preOrder_) return std::move(ordered_.extract(ordered_.begin()).value());
    WalkDir d = std::move(pending_.front());
    pending_.pop_front();
    return d;
  }

  void enqueue(WalkDir d, bool first = false) {
    pendingBytes_ += costOf(d);
    stats_.peakPendingBytes = std::max(stats_.peakPendingBytes, pendingBytes_);
    if (preOrder_) {
      ordered_.insert(std::move(d));
    } else if (first) {
      pending_.push_front(std::move(d));
    } else {
      pending_.push_back(std::move(d));
    }
  }

  // Sends the next directories in one LIST (or more, when their sizes say
  // the reply would be large). A level's directories are spread over the
  // LISTs that may be in flight, so that the helper lists them in parallel.
  void launch() {
    size_t share = (pendingCount() + kWalkListsInFlight - 1) / kWalkListsInFlight;
    size_t n = std::clamp<size_t>(share, 1, client::kMaxListPaths);
    // Depth first, one directory per LIST: every directory listed brings its
    // subdirectories, so what is in flight multiplies what the walk holds.
    if (pendingBytes_ > depthFirstBytes_ && !preOrder_) n = 1;
    Batch batch;
    std::vector<std::string> paths;
    std::vector<int64_t> hints;
    for (size_t i = 0; i < n && pendingCount() > 0; ++i) {
      WalkDir d = takeNext();
      pendingBytes_ -= std::min(pendingBytes_, costOf(d));
      paths.push_back(d.path);
      hints.push_back(d.meta.Size);
      batch.dirs.push_back(std::move(d));
    }
    client::Client& client = ctx_.client;
    // Another thread waits for the replies and decodes them, so that several
    // LISTs are in flight and their decoding runs beside this thread's work.
    batch.listed =
        std::async([&client, paths = std::move(paths), hints = std::move(hints), detail = detail_] {
          return listChecked(client, paths, hints, detail);
        });
    inFlight_.push_back(std::move(batch));
  }

  // Hands the outcomes of a batch to the callbacks; false when the command
  // cannot go on.
  bool take(Batch& batch) {
    std::vector<client::Outcome<listResult>> listed = batch.listed.get();
    stats_.listed += batch.dirs.size();
    // Children found while the walk holds too much are listed first, in order.
    std::vector<WalkDir> found;
    for (size_t i = 0; i < batch.dirs.size(); ++i) {
      const WalkDir& dir = batch.dirs[i];
      if (!listed[i].ok()) {
        if (ctx_.fail(dir.path, listed[i].error())) return false;
        if (callbacks_.failed) callbacks_.failed(dir, listed[i].error());
        continue;
      }
      std::vector<listEntry> entries = checked(dir, std::move(listed[i]->Entries));
      if (!hold(dir, entries)) continue;
      descend(dir, entries, found);  // before the callback, which may take the entries
      if (callbacks_.listed) callbacks_.listed(dir, entries);
      if (ctx_.out.failed()) return false;
    }
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
      pendingBytes_ -= std::min(pendingBytes_, costOf(*it));  // counted when found
      enqueue(std::move(*it), true);
    }
    return true;
  }

  // Counts what the caller will hold of a listed directory; false, once, when
  // that passes the limit: the walk then stops listing and drops the queue.
  bool hold(const WalkDir& dir, const std::vector<listEntry>& entries) {
    if (heldFull_) return false;
    size_t cost = costOf(dir);
    if (entriesHeld_) {
      for (const listEntry& e : entries) cost += sizeof(listEntry) + e.Name.size() + e.Type.size();
    }
    size_t held = heldNow_ ? heldNow_() : stats_.heldBytes;
    if (held + cost > maxHeldBytes_) {
      heldFull_ = true;
      cut(dir, "too many entries to hold");
      pending_.clear();
      ordered_.clear();
      pendingBytes_ = 0;
      return false;
    }
    stats_.heldBytes += cost;
    return true;
  }

  // Drops the entries whose names are unusable or repeated, reporting them.
  std::vector<listEntry> checked(const WalkDir& dir, std::vector<listEntry> entries) {
    // The helper sends names in ascending order: then none can repeat, and
    // the entries are kept as they came unless a name is unusable.
    bool ascending = true;
    bool valid = true;
    for (size_t i = 0; i < entries.size() && ascending && valid; ++i) {
      valid = isValidEntryName(entries[i].Name);
      ascending = i == 0 || entries[i - 1].Name < entries[i].Name;
    }
    if (ascending && valid) return entries;
    std::vector<listEntry> kept;
    kept.reserve(entries.size());
    std::unordered_set<std::string_view> seen;
    for (listEntry& e : entries) {
      if (!isValidEntryName(e.Name)) {
        skip(dir, e.Name, "an entry with the impossible name");
        continue;
      }
      kept.push_back(std::move(e));
    }
    std::vector<listEntry> unique;
    unique.reserve(kept.size());
    for (listEntry& e : kept) {
      if (!seen.insert(e.Name).second) {
        skip(dir, e.Name, "a name listed twice");
        continue;
      }
      unique.push_back(e);  // copied: `seen` views the names in `kept`
    }
    return unique;
  }

  void skip(const WalkDir& dir, std::string_view name, std::string_view why) {
    ctx_.status = 1;
    reportEscaped(client::quoteName(dir.path) + ": skipped " + std::string(why) + " " +
                  client::quoteName(name));
  }

  // Says once per operand and reason why part of its tree is not walked.
  void cut(const WalkDir& dir, std::string_view why) {
    if (!reportedCut_.emplace(dir.root, std::string(why)).second) return;
    ctx_.status = 1;
    reportEscaped(client::quoteName(rootPaths_[dir.root]) + ": " + std::string(why) +
                  "; the rest is not " + std::string(cutOff_));
  }

  // Queues the subdirectories of `dir` that are to be listed: at the back
  // (breadth first) while the queue is within its budget, else into `found`.
  void descend(const WalkDir& dir, const std::vector<listEntry>& entries,
               std::vector<WalkDir>& found) {
    for (const listEntry& e : entries) {
      if (e.Type != "directory") continue;
      if (callbacks_.listable && !callbacks_.listable(e)) continue;
      if (dir.depth + 1 >= limit_) {
        if (limit_ == kMaxWalkDepth) {
          cut(dir, "deeper than " + std::to_string(kMaxWalkDepth) + " levels");
        }
        continue;
      }
      WalkDir child{joinPath(dir.path, e.Name), dir.depth + 1, 0, dir.id, e, dir.root};
      // Listed as an operand of its own: no path is listed twice.
      if (roots_.contains(child.path)) continue;
      if (pendingBytes_ + costOf(child) > maxPendingBytes_) {
        cut(dir, "too many directories to hold");
        continue;
      }
      child.id = nextId_++;
      if (callbacks_.childData) child.data = callbacks_.childData(dir, e);
      if (pendingBytes_ > depthFirstBytes_ && !preOrder_) {
        pendingBytes_ += costOf(child);  // counted now, queued after this batch
        stats_.peakPendingBytes = std::max(stats_.peakPendingBytes, pendingBytes_);
        found.push_back(std::move(child));
      } else {
        enqueue(std::move(child));
      }
    }
  }

  Context& ctx_;
  size_t limit_;
  std::string_view cutOff_;
  size_t depthFirstBytes_;
  size_t maxPendingBytes_;
  size_t maxHeldBytes_;
  bool entriesHeld_;
  std::function<size_t()> heldNow_;
  bool preOrder_;
  client::ListDetail detail_;
  bool heldFull_ = false;
  const WalkCallbacks& callbacks_;
  size_t nextId_ = 0;
  std::deque<WalkDir> pending_;          // met, not yet listed
  std::set<WalkDir, PreOrder> ordered_;  // the same, with preOrder_
  size_t pendingBytes_ = 0;              // what pending_ holds (and found, while it fills)
  std::deque<Batch> inFlight_;           // in the order they were sent
  std::vector<std::string> rootPaths_;
  std::unordered_set<std::string> roots_;
  std::set<std::pair<size_t, std::string>> reportedCut_;  // (root, why) already reported
  WalkStats stats_;
};

}  // namespace

bool walkTree(Context& ctx, std::vector<WalkDir> roots, const WalkOptions& options,
              const WalkCallbacks& callbacks, WalkStats* stats) {
  Walk walk(ctx, options, callbacks);
  bool ok = walk.run(std::move(roots));
  if (stats != nullptr) *stats = walk.stats();
  return ok;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.ends_with('/')) out.push_back('/');
  out.append(name);
  return out;
}

bool isValidEntryName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\0') return false;
  }
  return true;
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace peekfs::cli
