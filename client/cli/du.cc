// du: the bytes under each operand, per directory, each directory after the
// ones it holds. The helper reports no block counts, so du always adds up
// apparent sizes (what `du --apparent-size` shows); a file with several hard
// links is counted once per name. Totals are added up as the walk goes: a
// directory is shown, and forgotten, as soon as everything below it is
// listed, so that du holds no more than the walk does (walk.h).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>

#include "client/cli/checks.h"
#include "client/cli/commands.h"
#include "client/cli/format.h"
#include "client/cli/json_lines.h"
#include "client/cli/walk.h"

namespace peekfs::cli {
namespace {

struct DuQuery {
  size_t maxDepth = kMaxWalkDepth;  // directories deeper than this are counted, not shown
  bool human = false;
  bool bytes = false;
  bool all = false;            // -a: files too
  bool grandTotal = false;     // -c
  bool oneFileSystem = false;  // -x
  bool json = false;
};

Result<DuQuery> parseDuQuery(const Options& options) {
  DuQuery q;
  const Flags& f = options.flags;
  if (const std::string* v = f.value("max-depth")) {
    int64_t n = -1;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (v->empty() || ec != std::errc() || end != v->data() + v->size() || n < 0) {
      return Status::Invalid("-d wants a number of levels, not '" + *v + "'");
    }
    q.maxDepth = static_cast<size_t>(std::min<int64_t>(n, kMaxWalkDepth));
  }
  if (f.has("summarize")) {
    if (f.has("max-depth") && q.maxDepth != 0) {
      return Status::Invalid("-s and -d N say different things; -s is -d 0");
    }
    q.maxDepth = 0;
  }
  // As du, the last of -h, -b and -k decides how sizes are written.
  std::string_view unit = f.lastOf({"human-readable", "bytes", "kibibytes"});
  q.human = unit == "human-readable";
  q.bytes = unit == "bytes";
  q.all = f.has("all");
  q.grandTotal = f.has("total");
  q.oneFileSystem = f.has("one-file-system");
  q.json = f.has("json");
  return q;
}

// Sizes from the helper are not trusted: negative ones count as 0 and sums
// stop at the largest value instead of overflowing.
int64_t addSize(int64_t total, int64_t size) {
  if (size <= 0) return total;
  return total > INT64_MAX - size ? INT64_MAX : total + size;
}

class Du;

// A directory being added up. Every subdirectory the walk is to list holds
// its parent (WalkDir::data), so the last reference to a node goes once
// everything below it is counted: then it is shown and added to its parent.
struct DirNode {
  Du* du = nullptr;
  std::shared_ptr<DirNode> parent;
  std::string path;
  size_t depth = 0;
  listEntry meta;
  int64_t total = 0;
  ~DirNode();
};

class Du {
 public:
  Du(Context& ctx, DuQuery q) : ctx_(ctx), q_(q) {}

  int run() {
    if (q_.oneFileSystem && !ctx_.client.extensions().has(Extension::kStatIds)) {
      reportMessage("du: -x needs device numbers, which this helper does not report");
      return 1;
    }
    std::vector<std::string> operands = ctx_.options.args;
    if (operands.empty()) operands.push_back("/");
    std::vector<client::Outcome<statReply>> stats = ctx_.client.statEach(operands);
    for (size_t i = 0; i < operands.size(); ++i) {
      if (!stats[i].ok()) {
        if (q_.json) writeJsonError(ctx_.out, operands[i], stats[i].error());
        if (ctx_.fail(operands[i], stats[i].error())) return ctx_.status;
        continue;
      }
      const statReply& st = *stats[i];
      listEntry meta = entryOf(st, baseName(operands[i]));
      if (st.Type != "directory") {
        finished(operands[i], meta, addSize(0, st.Size));
        continue;
      }
      if (!operand(operands[i], meta)) return ctx_.status;
    }
    if (q_.grandTotal && !q_.json) show("total", grandTotal_);
    return ctx_.status;
  }

  // A directory is counted: shown if it is shallow enough, added to its parent.
  void finished(const DirNode& node) {
    if (node.parent) {
      node.parent->total = addSize(node.parent->total, node.total);
    } else {
      grandTotal_ = addSize(grandTotal_, node.total);
    }
    if (node.depth <= q_.maxDepth && !ctx_.out.failed()) show(node.path, node.meta, node.total);
  }

 private:
  // Walks one directory operand, showing its directories as they are
  // counted; false when the command cannot go on.
  bool operand(const std::string& path, const listEntry& meta) {
    operandDevice_ = meta.Dev;
    WalkCallbacks callbacks;
    callbacks.listable = [this](const listEntry& e) { return counted(e); };
    callbacks.childData = [this](const WalkDir& dir, const listEntry& e) {
      return node(std::static_pointer_cast<DirNode>(dir.data), joinPath(dir.path, e.Name),
                  dir.depth + 1, e);
    };
    callbacks.listed = [this](const WalkDir& dir, const std::vector<listEntry>& entries) {
      auto* n = static_cast<DirNode*>(dir.data.get());
      for (const listEntry& e : entries) {
        if (e.Type == "directory" || !counted(e)) continue;
        n->total = addSize(n->total, e.Size);
        if (q_.all && dir.depth + 1 <= q_.maxDepth) {
          show(joinPath(dir.path, e.Name), e, addSize(0, e.Size));
        }
      }
    };
    callbacks.failed = [this](const WalkDir& dir, const client::Error& error) {
      if (q_.json) writeJsonError(ctx_.out, dir.path, error);
    };
    WalkDir root{path, 0, 0, kNoParent, meta};
    root.data = node(nullptr, path, 0, meta);
    bool ok = walkTree(ctx_, {std::move(root)}, {}, callbacks);
    return ok && !ctx_.out.failed();
  }

  // With -x, as du does, what lies on another file system than its operand
  // is neither counted nor shown nor walked.
  bool counted(const listEntry& e) const {
    return !q_.oneFileSystem || !e.Dev || !operandDevice_ || *e.Dev == *operandDevice_;
  }

  std::shared_ptr<DirNode> node(std::shared_ptr<DirNode> parent, std::string path, size_t depth,
                                const listEntry& meta) {
    auto n = std::make_shared<DirNode>();
    n->du = this;
    n->parent = std::move(parent);
    n->path = std::move(path);
    n->depth = depth;
    n->meta = meta;
    n->total = addSize(0, meta.Size);
    return n;
  }

  void finished(const std::string& path, const listEntry& meta, int64_t total) {
    grandTotal_ = addSize(grandTotal_, total);
    show(path, meta, total);
  }

  void show(const std::string& path, const listEntry& meta, int64_t total) {
    if (q_.json) return writeJsonTotal(ctx_.out, path, baseName(path), meta, total);
    show(path, total);
  }

  void show(const std::string& path, int64_t total) {
    uint64_t bytes = total < 0 ? 0 : static_cast<uint64_t>(total);
    std::string size = q_.bytes   ? std::to_string(bytes)
                       : q_.human ? humanSizeShort(bytes)
                                  : std::to_string(bytes == 0 ? 0 : (bytes - 1) / 1024 + 1);
    ctx_.out.text(size + "\t");
    ctx_.out.name(path);
    ctx_.out.text("\n");
  }

  Context& ctx_;
  DuQuery q_;
  int64_t grandTotal_ = 0;
  std::optional<uint64_t> operandDevice_;
};

DirNode::~DirNode() {
  du->finished(*this);
}

}  // namespace

Status checkDu(const Options& options) {
  return checkPathsAndFlags(options, parseDuQuery);
}

int runDu(Context& ctx) {
  Result<DuQuery> q = parseDuQuery(ctx.options);
  if (!q.ok()) return 2;  // checkDu refused it before the helper started
  return Du(ctx, *q).run();
}

}  // namespace peekfs::cli
