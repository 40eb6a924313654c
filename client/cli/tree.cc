// tree: the directory tree under each PATH, drawn depth first in byte order.
// The directories are listed by the shared walk (walk.h) in the order they
// are drawn, many per LIST, untrusted names skipped, depth bounded; each
// listing is drawn as soon as everything before it is, and then forgotten,
// so that tree holds little more than the LISTs in flight. Symbolic links
// are shown, never followed; names that start with '.' only with -a.
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "client/cli/checks.h"
#include "client/cli/commands.h"
#include "client/cli/format.h"
#include "client/cli/json_lines.h"
#include "client/cli/walk.h"

namespace peekfs::cli {
namespace {

struct TreeStyle {
  size_t maxLevel = kMaxWalkDepth;  // -L: levels shown below PATH
  bool dirsOnly = false;            // -d
  bool all = false;                 // -a: names that start with '.' too
  bool sizes = false;               // -s or -h
  bool human = false;               // -h
  bool json = false;
};

Result<TreeStyle> parseTreeStyle(const Options& options) {
  TreeStyle s;
  if (const std::string* v = options.flags.value("level")) {
    size_t n = 0;
    for (char c : *v) {
      if (c < '0' || c > '9' || n > kMaxWalkDepth) {
        return Status::Invalid("-L wants a number of levels, not '" + *v + "'");
      }
      n = n * 10 + static_cast<size_t>(c - '0');
    }
    if (v->empty() || n == 0) return Status::Invalid("-L wants at least 1 level, not '" + *v + "'");
    s.maxLevel = std::min(n, kMaxWalkDepth);
  }
  s.dirsOnly = options.flags.has("dirs-only");
  s.all = options.flags.has("all");
  s.human = options.flags.has("human-readable");
  s.sizes = s.human || options.flags.has("size");
  s.json = options.flags.has("json");
  return s;
}

// As tree(1) shows sizes: "[       4096]" or, with -h, "[4.0K]".
std::string sizeLabel(int64_t size, bool human) {
  std::string text =
      human ? humanSizeShort(size < 0 ? 0 : static_cast<uint64_t>(size)) : std::to_string(size);
  size_t width = human ? 4 : 11;
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return "[" + text + "]  ";
}

std::string plural(uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// What a listing costs while it waits to be drawn, roughly.
size_t costOf(const std::string& path, const std::vector<listEntry>& entries) {
  size_t cost = sizeof(entries) + path.size();
  for (const listEntry& e : entries) cost += sizeof(listEntry) + e.Name.size() + e.Type.size();
  return cost;
}

class Tree {
 public:
  Tree(Context& ctx, TreeStyle style) : ctx_(ctx), style_(style) {}

  int run() {
    operands_ = ctx_.options.args;
    if (operands_.empty()) operands_.push_back("/");
    std::vector<WalkDir> roots;
    for (const std::string& root : operands_) {
      WalkDir dir{root, 0, roots.size(), kNoParent, {0, 0, baseName(root), 0, "directory"}};
      dir.data = expect(keyOf(roots.size(), root));
      roots.push_back(std::move(dir));
    }
    WalkCallbacks callbacks;
    callbacks.listable = [this](const listEntry& e) { return shown(e); };
    callbacks.childData = [this](const WalkDir& dir, const listEntry& e) {
      return expect(keyOf(dir.root, joinPath(dir.path, e.Name)));
    };
    callbacks.listed = [this](const WalkDir& dir, std::vector<listEntry>& entries) {
      std::erase_if(entries, [this](const listEntry& e) { return !shown(e); });
      if (style_.json) readTargets(dir, entries);
      std::string key = keyOf(dir.root, dir.path);
      if (dir.depth == 0) listedRoots_.insert(dir.root);
      expected_.erase(key);
      heldBytes_ += costOf(key, entries);
      held_[key] = std::move(entries);
      advance();
    };
    callbacks.failed = [this](const WalkDir& dir, const client::Error& error) {
      if (style_.json) writeJsonError(ctx_.out, dir.path, error);
      expected_.erase(keyOf(dir.root, dir.path));
      advance();
    };
    WalkOptions options{.listBelowDepth = style_.maxLevel,
                        .maxHeldBytes = kMaxHeldWalkBytes,
                        .heldNow = [this] { return heldBytes_; },
                        .preOrder = true,
                        // Drawn without sizes, a tree shows only names and kinds.
                        .detail = style_.sizes || style_.json ? client::ListDetail::kFull
                                                              : client::ListDetail::kNames};
    bool ok = walkTree(ctx_, std::move(roots), options, callbacks);
    expected_.clear();  // whatever was not listed will not be
    if (ok) advance();
    if (ok && drewRoot_ && !style_.json) {
      ctx_.out.text("\n" + plural(directories_, "directory", "directories"));
      if (!style_.dirsOnly) ctx_.out.text(", " + plural(files_, "file", "files"));
      ctx_.out.text("\n");
    }
    return ctx_.status;
  }

  // A directory the walk dropped unlisted: drawn as empty.
  void dropped(const std::string& key) {
    if (expected_.erase(key) > 0) advance();
  }

 private:
  // Kept by the walk with a directory it is to list (WalkDir::data): says
  // when the walk drops it unlisted.
  struct Expectation {
    Expectation(Tree* t, std::string p) : tree(t), path(std::move(p)) {}
    Expectation(const Expectation&) = delete;
    Expectation& operator=(const Expectation&) = delete;
    ~Expectation() { tree->dropped(path); }
    Tree* tree;
    std::string path;
  };

  // Listings are held by operand and path: the same directory may be an
  // operand of its own and below another one.
  static std::string keyOf(size_t root, std::string_view path) {
    std::string key = std::to_string(root);
    key.push_back('\0');  // in no path
    key.append(path);
    return key;
  }

  // A listing being drawn.
  struct Frame {
    size_t root = 0;
    std::string path;
    std::vector<listEntry> entries;
    size_t next = 0;          // the entry to draw next
    bool nextDrawn = false;   // its line is out; it waits for its listing
    size_t prefixBefore = 0;  // prefix_.size() before this listing's indent
  };

  bool shown(const listEntry& e) const {
    return (style_.all || !e.Name.starts_with('.')) && (!style_.dirsOnly || e.Type == "directory");
  }

  std::shared_ptr<void> expect(std::string path) {
    expected_.insert(path);
    return std::make_shared<Expectation>(this, std::move(path));
  }

  // --json: the targets of the links among `entries`, read together where
  // the helper can read them, and held until their lines are drawn.
  void readTargets(const WalkDir& dir, const std::vector<listEntry>& entries) {
    if (!ctx_.client.extensions().has(Extension::kReadlink)) return;
    std::vector<std::string> links;
    for (const listEntry& e : entries) {
      if (e.Type == kindname::kSymlink) links.push_back(joinPath(dir.path, e.Name));
    }
    std::vector<client::Outcome<std::string>> read = ctx_.client.readlinkEach(links);
    for (size_t i = 0; i < links.size(); ++i) {
      if (!read[i].ok()) continue;  // shown without its target
      std::string key = keyOf(dir.root, links[i]);
      heldBytes_ += key.size() + read[i]->size();
      targets_[std::move(key)] = std::move(*read[i]);
    }
  }

  std::optional<std::string> takeTarget(size_t root, const std::string& path) {
    auto it = targets_.find(keyOf(root, path));
    if (it == targets_.end()) return std::nullopt;
    heldBytes_ -= std::min(heldBytes_, it->first.size() + it->second.size());
    std::optional<std::string> target = std::move(it->second);
    targets_.erase(it);
    return target;
  }

  // Takes the listing of `path` under operand `root` if it is here;
  // nullopt when it is still to come; an empty listing when it will not
  // come (failed or left out).
  std::optional<std::vector<listEntry>> takeListing(size_t root, const std::string& path) {
    std::string key = keyOf(root, path);
    auto it = held_.find(key);
    if (it != held_.end()) {
      std::vector<listEntry> entries = std::move(it->second);
      heldBytes_ -= std::min(heldBytes_, costOf(key, entries));
      held_.erase(it);
      return entries;
    }
    if (expected_.contains(key)) return std::nullopt;
    return std::vector<listEntry>{};
  }

  // Draws as far as the listings here allow.
  void advance() {
    while (!ctx_.out.failed()) {
      if (stack_.empty()) {
        if (nextRoot_ == operands_.size()) return;
        size_t index = nextRoot_;
        const std::string& root = operands_[index];
        std::optional<std::vector<listEntry>> listing = takeListing(index, root);
        if (!listing) return;
        ++nextRoot_;
        if (!listedRoots_.contains(index)) continue;  // failed, and reported
        drewRoot_ = true;
        if (!style_.json) {
          ctx_.out.name(root);
          ctx_.out.text("\n");
        }
        stack_.push_back({index, root, std::move(*listing), 0, false, prefix_.size()});
        continue;
      }
      Frame& f = stack_.back();
      if (f.next == f.entries.size()) {
        prefix_.resize(f.prefixBefore);
        stack_.pop_back();
        continue;
      }
      const listEntry& e = f.entries[f.next];
      bool last = f.next + 1 == f.entries.size();
      std::string path = joinPath(f.path, e.Name);
      if (!f.nextDrawn) draw(e, path, last, f.root);
      f.nextDrawn = true;
      std::optional<std::vector<listEntry>> children;
      if (e.Type == "directory") {
        children = takeListing(f.root, path);
        if (!children) return;  // to come: drawn when it arrives
      }
      ++f.next;
      f.nextDrawn = false;
      if (children && !children->empty()) {
        size_t before = prefix_.size();
        prefix_ += last ? "    " : "│   ";
        stack_.push_back({f.root, std::move(path), std::move(*children), 0, false, before});
      }
    }
  }

  void draw(const listEntry& e, const std::string& path, bool last, size_t root) {
    ++(e.Type == "directory" ? directories_ : files_);
    if (style_.json) return writeJsonEntry(ctx_.out, path, e.Name, e, takeTarget(root, path));
    ctx_.out.text(prefix_);
    ctx_.out.text(last ? "└── " : "├── ");
    if (style_.sizes) ctx_.out.text(sizeLabel(e.Size, style_.human));
    ctx_.out.name(e.Name);
    ctx_.out.text("\n");
  }

  Context& ctx_;
  TreeStyle style_;
  std::vector<std::string> operands_;
  size_t nextRoot_ = 0;  // the operand to draw next
  bool drewRoot_ = false;
  std::unordered_set<size_t> listedRoots_;                        // the operands listed
  std::unordered_set<std::string> expected_;                      // to be listed, not listed yet
  std::unordered_map<std::string, std::vector<listEntry>> held_;  // listed, not drawn yet
  std::unordered_map<std::string, std::string> targets_;  // --json: links' targets, not drawn yet
  size_t heldBytes_ = 0;
  std::vector<Frame> stack_;
  std::string prefix_;
  uint64_t directories_ = 0;
  uint64_t files_ = 0;
};

}  // namespace

Status checkTree(const Options& options) {
  return checkPathsAndFlags(options, parseTreeStyle);
}

int runTree(Context& ctx) {
  Result<TreeStyle> style = parseTreeStyle(ctx.options);
  if (!style.ok()) return 2;  // checkTree refused it before the helper started
  return Tree(ctx, *style).run();
}

}  // namespace peekfs::cli
