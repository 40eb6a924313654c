// find: every path under each operand, depth first as find(1) walks, each
// directory's entries in byte order (the order the helper lists them), judged
// by the expression (find_expr.h). The walk lists ahead: when a directory's
// entries arrive, its subdirectories are listed in LISTs of up to 64 paths,
// several in flight, so that going down costs no round trip per directory;
// past a budget of listings held ahead it lists one directory at a time.
#include <time.h>

#include <future>
#include <optional>
#include <unordered_set>

#include "client/cli/commands.h"
#include "client/cli/find_expr.h"
#include "client/cli/format.h"
#include "client/cli/json_lines.h"
#include "client/cli/walk.h"
#include "client/lib/escape.h"
#include "protocol/extensions.h"
#include "protocol/mode.h"

namespace peekfs::cli {
namespace {

constexpr size_t kListsAhead = 4;                     // LISTs in flight
constexpr size_t kHeldAheadBytes = size_t{32} << 20;  // listings fetched before they are needed

int64_t nowNs() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

size_t costOf(const std::vector<listEntry>& entries) {
  size_t n = sizeof(entries);
  for (const listEntry& e : entries) n += sizeof(listEntry) + e.Name.capacity() + e.Type.capacity();
  return n;
}

// Directories listed together, ahead of the walk or when it needs them.
struct Batch {
  std::vector<std::string> paths;
  std::vector<int64_t> sizeHints;
  bool launched = false;
  std::future<std::vector<client::Outcome<listResult>>> future;
  std::optional<std::vector<client::Outcome<listResult>>> results;
};

// Where a directory's listing will come from.
struct Ticket {
  std::shared_ptr<Batch> batch;
  size_t index = 0;
};

class Finder {
 public:
  Finder(Context& ctx, find::Expression expression, std::vector<std::string> operands)
      : ctx_(ctx),
        expr_(std::move(expression)),
        s_(expr_.settings()),
        operands_(std::move(operands)),
        now_(nowNs()),
        ids_(ctx.client.extensions().has(Extension::kStatIds)),
        canReadTargets_(ctx.client.extensions().has(Extension::kReadlink)),
        readsTargets_(canReadTargets_ && (!s_.firstNeedingTargets.empty() || s_.showsTargets)),
        detail_(s_.namesSuffice ? client::ListDetail::kNames : client::ListDetail::kFull) {}

  // The LISTs still in flight use the client, which outlives this only so long.
  ~Finder() {
    for (const std::shared_ptr<Batch>& b : launched_) {
      if (b->future.valid()) b->future.wait();
    }
  }

  int run() {
    if (!s_.firstNeedingIds.empty() && !ids_) {
      reportMessage("find: " + s_.firstNeedingIds +
                    " needs owners, link counts and inode numbers, which this helper does not "
                    "report");
      return 1;
    }
    if (s_.oneFileSystem && !ids_) {
      reportMessage("find: -xdev needs device numbers, which this helper does not report");
      return 1;
    }
    if (!s_.firstNeedingTargets.empty() && !canReadTargets_) {
      reportMessage("find: " + s_.firstNeedingTargets +
                    " needs link targets, which this helper cannot read");
      return 1;
    }
    if (!resolveReferences()) return 1;
    std::vector<client::Outcome<statReply>> stats = ctx_.client.statEach(operands_);
    for (size_t i = 0; i < operands_.size() && !stopped_; ++i) {
      const std::string& path = operands_[i];
      if (!stats[i].ok()) {
        if (failed(path, stats[i].error())) break;
        continue;
      }
      const statReply& st = *stats[i];
      listEntry meta = entryOf(st, baseName(path));
      root_ = path;
      rootDevice_ = st.Dev;
      std::vector<std::optional<std::string>> target = targetsOf({&path, 1}, {&meta, 1});
      visit(path, meta, 0, std::nullopt, target[0]);
    }
    return ctx_.status;
  }

 private:
  // -newer FILE: the files' modification times, before the walk.
  bool resolveReferences() {
    if (s_.references.empty()) return true;
    std::vector<client::Outcome<statReply>> stats = ctx_.client.statEach(s_.references);
    for (size_t i = 0; i < stats.size(); ++i) {
      if (!stats[i].ok()) {
        (void)ctx_.fail(s_.references[i], stats[i].error());
        return false;
      }
      referenceTimes_.push_back(stats[i]->MtimeNs);
    }
    return true;
  }

  // Reports a failure (also as a JSON line with -json); true when the
  // command cannot go on.
  bool failed(const std::string& path, const client::Error& error) {
    if (s_.json) writeJsonError(ctx_.out, path, error);
    return ctx_.fail(path, error);
  }

  // Whether the walk may go into the directory `meta` (-xdev keeps it on the
  // operand's file system; the directory itself is still judged).
  bool enterable(const listEntry& meta) const {
    return !s_.oneFileSystem || !meta.Dev || !rootDevice_ || *meta.Dev == *rootDevice_;
  }

  // The targets of the links among `entries` (at `paths`), read together,
  // when the expression shows them; nothing for the rest, and for a link
  // whose target could not be read (reported).
  std::vector<std::optional<std::string>> targetsOf(std::span<const std::string> paths,
                                                    std::span<const listEntry> entries) {
    std::vector<std::optional<std::string>> targets(entries.size());
    if (!readsTargets_) return targets;
    std::vector<std::string> links;
    std::vector<size_t> at;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].Type != kindname::kSymlink) continue;
      links.push_back(paths[i]);
      at.push_back(i);
    }
    std::vector<client::Outcome<std::string>> read = ctx_.client.readlinkEach(links);
    for (size_t j = 0; j < read.size(); ++j) {
      if (read[j].ok()) {
        targets[at[j]] = std::move(*read[j]);
      } else if (failed(links[j], read[j].error())) {
        stopped_ = true;
      }
    }
    return targets;
  }

  bool judged(size_t depth) const { return depth >= s_.minDepth && depth <= s_.maxDepth; }

  // Whether a directory at `depth` will be listed: to go below it, or to
  // tell whether it is empty.
  bool wantsListing(size_t depth) const {
    return (depth < s_.maxDepth && depth < kMaxWalkDepth) || (s_.needsEmpty && judged(depth));
  }

  void evaluate(const std::string& path, const listEntry& meta, size_t depth,
                const std::optional<std::vector<listEntry>>& entries,
                const std::optional<std::string>& target, bool& prune) {
    find::ExtendedFacts facts{meta.Ino, meta.Nlink, meta.Uid, meta.Gid, target};
    find::Candidate c{.path = path,
                      .name = meta.Name,
                      .root = root_,
                      .depth = depth,
                      .meta = &meta,
                      .emptyDirectory = std::nullopt,
                      .extended = ids_ || readsTargets_ ? &facts : nullptr};
    if (entries) c.emptyDirectory = entries->empty();
    find::Evaluation e(ctx_.out, now_, referenceTimes_);
    (void)expr_.eval(c, e);
    prune = e.pruned;
    if (e.quit || ctx_.out.failed()) stopped_ = true;
  }

  // Judges `path` and, for a directory, everything below it; `ticket` is
  // where its listing comes from when it was asked for ahead.
  void visit(const std::string& path, const listEntry& meta, size_t depth,
             std::optional<Ticket> ticket, const std::optional<std::string>& target) {
    bool directory = meta.Type == kindname::kDirectory;
    std::optional<std::vector<listEntry>> entries;
    bool listed = false;
    auto list = [&] {
      if (listed) return;
      listed = true;
      entries = listing(path, meta, ticket);
    };
    if (directory && s_.needsEmpty && judged(depth)) list();
    if (stopped_) return;
    bool prune = false;
    if (judged(depth) && !s_.depthFirst) evaluate(path, meta, depth, entries, target, prune);
    if (stopped_) return;
    if (directory && depth < s_.maxDepth && !(prune && !s_.depthFirst) && enterable(meta)) {
      if (depth >= kMaxWalkDepth) {
        cutOff();
      } else {
        list();
        if (entries) descend(path, *entries, depth);
      }
    }
    if (stopped_) return;
    if (judged(depth) && s_.depthFirst) evaluate(path, meta, depth, entries, target, prune);
    if (entries) held_ -= std::min(held_, costOf(*entries));
  }

  void descend(const std::string& path, const std::vector<listEntry>& entries, size_t depth) {
    std::vector<std::optional<Ticket>> tickets(entries.size());
    if (wantsListing(depth + 1)) askAhead(path, entries, tickets);
    std::vector<std::optional<std::string>> targets;
    if (readsTargets_ && judged(depth + 1)) {
      std::vector<std::string> paths;
      paths.reserve(entries.size());
      for (const listEntry& e : entries) {
        paths.push_back(e.Type == kindname::kSymlink ? joinPath(path, e.Name) : std::string());
      }
      targets = targetsOf(paths, entries);
    }
    static const std::optional<std::string> kNone;
    for (size_t i = 0; i < entries.size() && !stopped_; ++i) {
      visit(joinPath(path, entries[i].Name), entries[i], depth + 1, std::move(tickets[i]),
            targets.empty() ? kNone : targets[i]);
    }
  }

  // Asks for the listings of the subdirectories among `entries`, in batches
  // that are sent as the LISTs in flight allow, the deepest first.
  void askAhead(const std::string& path, const std::vector<listEntry>& entries,
                std::vector<std::optional<Ticket>>& tickets) {
    std::vector<std::shared_ptr<Batch>> batches;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].Type != kindname::kDirectory || !enterable(entries[i])) continue;
      if (batches.empty() || batches.back()->paths.size() == client::kMaxListPaths) {
        batches.push_back(std::make_shared<Batch>());
      }
      Batch& b = *batches.back();
      tickets[i] = Ticket{batches.back(), b.paths.size()};
      b.paths.push_back(joinPath(path, entries[i].Name));
      b.sizeHints.push_back(entries[i].Size);
    }
    forgetTaken();
    for (auto it = batches.rbegin(); it != batches.rend(); ++it) waiting_.push_back(*it);
    launchMore();
  }

  void launchMore() {
    while (inFlight_ < kListsAhead && held_ < kHeldAheadBytes && !waiting_.empty()) {
      std::shared_ptr<Batch> b = std::move(waiting_.back());
      waiting_.pop_back();
      if (b->launched) continue;
      b->launched = true;
      ++inFlight_;
      client::Client& client = ctx_.client;
      // The batch owns the future, which owns this task: a shared pointer
      // here would keep a batch whose result is never taken (after -quit)
      // alive for ever. launched_ keeps it until the task has ended.
      const Batch* batch = b.get();
      b->future = std::async(std::launch::async, [&client, batch, detail = detail_] {
        return listChecked(client, batch->paths, batch->sizeHints, detail);
      });
      launched_.push_back(b);
    }
  }

  // Batches the walk listed itself, while the budget held the rest back, stay
  // in waiting_ until they come to its end; each directory pushes one, so an
  // endless walk would pile them up. Those above every unsent one are gone.
  void forgetTaken() {
    while (!waiting_.empty() && waiting_.back()->launched) waiting_.pop_back();
  }

  // A batch whose LIST has answered needs no waiting for at the end; holding
  // it would keep every batch of an endless walk.
  void forgetCollected() {
    std::erase_if(launched_,
                  [](const std::shared_ptr<Batch>& b) { return b->results.has_value(); });
  }

  // The usable entries of the directory `path`, or nothing when it could
  // not be listed (reported).
  std::optional<std::vector<listEntry>> listing(const std::string& path, const listEntry& meta,
                                                std::optional<Ticket>& ticket) {
    if (!ticket) {
      auto b = std::make_shared<Batch>();
      b->paths = {path};
      b->sizeHints = {meta.Size};
      ticket = Ticket{b, 0};
    }
    std::shared_ptr<Batch> keep = ticket->batch;  // the outcome lives in it
    Batch& b = *keep;
    if (!b.results) {
      if (b.launched) {
        b.results = b.future.get();
        --inFlight_;
        forgetCollected();
      } else {
        b.launched = true;
        b.results = listChecked(ctx_.client, b.paths, b.sizeHints, detail_);
      }
      for (auto& r : *b.results) {
        if (r.ok()) held_ += costOf(r->Entries);
      }
      launchMore();
    }
    client::Outcome<listResult>& outcome = (*b.results)[ticket->index];
    ticket.reset();
    if (!outcome.ok()) {
      if (failed(path, outcome.error())) stopped_ = true;
      return std::nullopt;
    }
    return usable(path, std::move(outcome->Entries));
  }

  // Drops entries whose names could escape the directory or came twice.
  std::vector<listEntry> usable(const std::string& dir, std::vector<listEntry> entries) {
    std::vector<listEntry> kept;
    kept.reserve(entries.size());
    std::unordered_set<std::string> seen;
    for (listEntry& e : entries) {
      if (!isValidEntryName(e.Name)) {
        skip(dir, e.Name, "an entry with the impossible name");
      } else if (!seen.insert(e.Name).second) {
        skip(dir, e.Name, "a name listed twice");
      } else {
        kept.push_back(std::move(e));
      }
    }
    return kept;
  }

  void skip(const std::string& dir, std::string_view name, std::string_view why) {
    ctx_.status = 1;
    reportEscaped(client::quoteName(dir) + ": skipped " + std::string(why) + " " +
                  client::quoteName(name));
  }

  void cutOff() {
    if (!reportedCut_.insert(root_).second) return;
    ctx_.status = 1;
    reportEscaped(client::quoteName(root_) + ": deeper than " + std::to_string(kMaxWalkDepth) +
                  " levels; the rest is not shown");
  }

  Context& ctx_;
  find::Expression expr_;
  const find::Settings& s_;
  std::vector<std::string> operands_;
  int64_t now_;
  bool ids_;                         // descriptions carry owners, link counts and inodes
  bool canReadTargets_;              // the helper reads link targets
  bool readsTargets_;                // ... and the expression shows them
  const client::ListDetail detail_;  // what the expression needs of the entries listed
  std::vector<int64_t> referenceTimes_;
  std::string root_;
  std::optional<uint64_t> rootDevice_;
  bool stopped_ = false;
  std::vector<std::shared_ptr<Batch>> waiting_;   // asked for, not sent; the last goes first
  std::vector<std::shared_ptr<Batch>> launched_;  // sent and not yet collected
  size_t inFlight_ = 0;
  size_t held_ = 0;  // bytes of listings received and not yet walked
  std::unordered_set<std::string> reportedCut_;
};

struct FindWords {
  std::vector<std::string> paths;
  std::vector<std::string> expression;
};

FindWords splitWords(const std::vector<std::string>& args) {
  size_t n = find::countPaths(args);
  FindWords w{{args.begin(), args.begin() + static_cast<std::ptrdiff_t>(n)},
              {args.begin() + static_cast<std::ptrdiff_t>(n), args.end()}};
  if (w.paths.empty()) w.paths.push_back("/");
  return w;
}

}  // namespace

Status checkFind(const Options& options) {
  FindWords w = splitWords(options.args);
  Options paths;
  paths.args = w.paths;
  if (Status s = checkAbsolutePaths(paths); !s.ok()) return s;
  Result<find::Expression> e = find::Expression::parse(w.expression);
  return e.ok() ? Status::Ok() : std::move(e).status();
}

int runFind(Context& ctx) {
  FindWords w = splitWords(ctx.options.args);
  Result<find::Expression> e = find::Expression::parse(w.expression);
  if (!e.ok()) return 2;  // checkFind refused it before the helper started
  return Finder(ctx, std::move(*e), std::move(w.paths)).run();
}

}  // namespace peekfs::cli
