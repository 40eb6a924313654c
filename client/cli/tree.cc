// tree: walks a directory level by level, so that all directories of one
// level go out together in LISTs of up to 64 paths, pipelined; the drawing
// then follows the tree depth first. Symbolic links are shown, not followed.
// The listings are untrusted: a name that could not be a directory entry is
// skipped and reported, no directory is listed twice, and the walk stops at
// kMaxDepth levels, so that a lying helper cannot make it run forever.
#include <unordered_set>

#include "client/cli/commands.h"
#include "client/cli/escape.h"

namespace peekfs::cli {
namespace {

struct Node {
  std::string name;
  std::string type;
  int64_t size = 0;  // a directory's reported size, which hints at its listing's size
  bool listed = false;
  std::vector<Node> children;
};

constexpr size_t kMaxDepth = 256;

// "", ".", ".." and names holding '/' or NUL name no entry of a directory.
bool isEntryName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

struct PendingDirectory {
  Node* node;  // stable: a node's children are never added to after they are filled
  std::string path;
};

std::string joinPath(const std::string& dir, const std::string& name) {
  return dir + (dir.ends_with('/') ? "" : "/") + name;
}

struct Walk {
  std::unordered_set<std::string> listed;  // every path asked for
  bool stop = false;
};

// Fills in the children of `level` and gives the directories among them.
std::vector<PendingDirectory> listLevel(Context& ctx, const std::vector<PendingDirectory>& level,
                                        Walk& walk) {
  std::vector<std::string> paths;
  std::vector<int64_t> sizeHints;
  for (const PendingDirectory& d : level) {
    paths.push_back(d.path);
    sizeHints.push_back(d.node->size);
  }
  std::vector<client::Outcome<listResult>> listed = ctx.client.listEach(paths, sizeHints);
  std::vector<PendingDirectory> next;
  for (size_t i = 0; i < level.size(); ++i) {
    if (!listed[i].ok()) {
      walk.stop = ctx.fail(paths[i], listed[i].error());
      if (walk.stop) return {};
      continue;
    }
    Node& node = *level[i].node;
    node.listed = true;
    node.children.reserve(listed[i]->Entries.size());
    for (listEntry& e : listed[i]->Entries) {
      if (!isEntryName(e.Name)) {
        ctx.status = 1;
        reportEscaped(quoteName(paths[i]) + ": skipped an entry with the impossible name " +
                      quoteName(e.Name));
        continue;
      }
      node.children.push_back({std::move(e.Name), std::move(e.Type), e.Size, false, {}});
    }
    for (Node& child : node.children) {
      if (child.type != "directory") continue;
      std::string path = joinPath(paths[i], child.name);
      if (walk.listed.insert(path).second) next.push_back({&child, std::move(path)});
    }
  }
  return next;
}

struct Counts {
  uint64_t directories = 0;
  uint64_t files = 0;
};

void draw(Output& out, const Node& node, std::string& prefix, Counts& counts) {
  for (size_t i = 0; i < node.children.size() && !out.failed(); ++i) {
    const Node& child = node.children[i];
    bool last = i + 1 == node.children.size();
    out.text(prefix + (last ? "└── " : "├── "));
    out.name(child.name);
    out.text("\n");
    if (child.type != "directory") {
      ++counts.files;
      continue;
    }
    ++counts.directories;
    size_t kept = prefix.size();
    prefix += last ? "    " : "│   ";
    draw(out, child, prefix, counts);
    prefix.resize(kept);
  }
}

}  // namespace

int runTree(Context& ctx) {
  const std::string& rootPath = ctx.options.args[0];
  Node root{rootPath, "directory", 0, false, {}};
  std::vector<PendingDirectory> level{{&root, rootPath}};
  Walk walk;
  walk.listed.insert(rootPath);
  for (size_t depth = 0; !level.empty() && !walk.stop; ++depth) {
    if (depth == kMaxDepth) {
      ctx.status = 1;
      reportEscaped(quoteName(rootPath) + ": deeper than " + std::to_string(kMaxDepth) +
                    " levels; the rest is not shown");
      break;
    }
    level = listLevel(ctx, level, walk);
  }
  if (walk.stop || !root.listed) return ctx.status;

  ctx.out.name(rootPath);
  ctx.out.text("\n");
  Counts counts;
  std::string prefix;
  draw(ctx.out, root, prefix, counts);
  std::string summary = "\n";
  summary += std::to_string(counts.directories);
  summary += " directories, ";
  summary += std::to_string(counts.files);
  summary += " files\n";
  ctx.out.text(summary);
  return ctx.status;
}

}  // namespace peekfs::cli
