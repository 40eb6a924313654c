// du: the bytes under each operand, per directory, each directory after the
// ones it holds. The helper reports no block counts, so du always adds up
// apparent sizes (what `du --apparent-size` shows); a file with several hard
// links is counted once per name.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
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
  q.human = f.has("human-readable");
  q.bytes = f.has("bytes");
  q.json = f.has("json");
  return q;
}

// Sizes from the helper are not trusted: negative ones count as 0 and sums
// stop at the largest value instead of overflowing.
int64_t addSize(int64_t total, int64_t size) {
  if (size <= 0) return total;
  return total > INT64_MAX - size ? INT64_MAX : total + size;
}

struct DirNode {
  std::string path;
  size_t depth = 0;
  size_t parent = kNoParent;
  listEntry meta;
  int64_t total = 0;
  std::vector<size_t> children;
  bool seen = false;
};

class Du {
 public:
  Du(Context& ctx, DuQuery q) : ctx_(ctx), q_(q) {}

  int run() {
    std::vector<std::string> operands = ctx_.options.args;
    if (operands.empty()) operands.push_back("/");
    std::vector<client::Outcome<statReply>> stats = ctx_.client.statEach(operands);
    for (size_t i = 0; i < operands.size(); ++i) {
      if (!stats[i].ok()) {
        if (q_.json) writeJsonError(ctx_.out, operands[i], stats[i].error());
        if (ctx_.fail(operands[i], stats[i].error())) break;
        continue;
      }
      const statReply& st = *stats[i];
      listEntry meta{st.Mode, st.MtimeNs, baseName(operands[i]), st.Size, st.Type};
      if (st.Type != "directory") {
        show(operands[i], meta, addSize(0, st.Size));
        continue;
      }
      if (!operand(operands[i], meta)) break;
    }
    return ctx_.status;
  }

 private:
  // Walks one directory operand and shows its lines; false when the command
  // cannot go on.
  bool operand(const std::string& path, const listEntry& meta) {
    nodes_.clear();
    WalkCallbacks callbacks;
    callbacks.listed = [this](const WalkDir& dir, const std::vector<listEntry>& entries) {
      DirNode& node = add(dir);
      for (const listEntry& e : entries) {
        if (e.Type != "directory") node.total = addSize(node.total, e.Size);
      }
    };
    callbacks.failed = [this](const WalkDir& dir, const client::Error& error) {
      if (q_.json) writeJsonError(ctx_.out, dir.path, error);
      add(dir);
    };
    WalkOptions options{.maxHeldBytes = kMaxHeldWalkBytes};
    if (!walkTree(ctx_, {{path, 0, 0, kNoParent, meta}}, options, callbacks)) return false;
    // A directory's id is above its parent's: adding from the top gives totals.
    for (size_t id = nodes_.size(); id-- > 1;) {
      if (!nodes_[id].seen) continue;
      int64_t& parentTotal = nodes_[nodes_[id].parent].total;
      parentTotal = addSize(parentTotal, nodes_[id].total);
    }
    if (!nodes_.empty() && nodes_[0].seen) showPostOrder();
    return !ctx_.out.failed();
  }

  DirNode& add(const WalkDir& dir) {
    if (nodes_.size() <= dir.id) nodes_.resize(dir.id + 1);
    DirNode& node = nodes_[dir.id];
    node = {dir.path, dir.depth, dir.parent, dir.meta, addSize(0, dir.meta.Size), {}, true};
    if (dir.parent != kNoParent) nodes_[dir.parent].children.push_back(dir.id);
    return nodes_[dir.id];
  }

  // Each directory after those it holds, in name order, as du shows them.
  void showPostOrder() {
    std::vector<std::pair<size_t, size_t>> stack{{0, 0}};  // node, next child
    while (!stack.empty() && !ctx_.out.failed()) {
      auto& [id, next] = stack.back();
      const DirNode& node = nodes_[id];
      if (next < node.children.size() && node.depth < q_.maxDepth) {
        size_t child = node.children[next++];
        stack.emplace_back(child, 0);
        continue;
      }
      show(node.path, node.meta, node.total);
      stack.pop_back();
    }
  }

  void show(const std::string& path, const listEntry& meta, int64_t total) {
    if (q_.json) return writeJsonTotal(ctx_.out, path, baseName(path), meta, total);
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
  std::vector<DirNode> nodes_;
};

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
