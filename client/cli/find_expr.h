// find's expression: the grammar of find(1) (operators, precedence,
// parentheses, an implicit -print) parsed into a tree of nodes, and its
// evaluation against one path at a time. The walk that feeds it is find.cc.
//
//   expression := list
//   list       := or { ',' or }                  lowest precedence
//   or         := and { ('-o' | '-or') and }
//   and        := unary { ['-a' | '-and'] unary }  juxtaposition is -a
//   unary      := ('!' | '-not') unary | '(' list ')' | primary
//
// Every primary is a row of find's flag table (commands.cc), which gives its
// name and whether it takes a value; the parser builds the node for it here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "protocol/messages.h"

namespace peekfs::cli {

class Output;

namespace find {

// What a helper reports beyond the metadata record of every session, where
// it negotiated so: the owners, link count and inode (with every
// description), and a link's target (read for each link). The tests and
// directives that read them (-user, -group, -uid, -gid, -links, -inum;
// -lname, -ilname; %u %g %U %G %n %i; %l) make the command fail before the
// walk when the session cannot give them; -ls shows '?' instead. Owners are
// numeric: the served machine's user names are not known here.
struct ExtendedFacts {
  std::optional<uint64_t> inode;
  std::optional<uint64_t> links;
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  std::optional<std::string> linkTarget;
};

// One path as the expression sees it.
struct Candidate {
  std::string_view path;  // as printed: the operand, or a path under it
  std::string_view name;  // the last component (an operand's base name)
  std::string_view root;  // the operand it is under
  size_t depth = 0;       // 0 for the operand
  const listEntry* meta = nullptr;
  // For a directory whose listing is known: whether it has no entries.
  std::optional<bool> emptyDirectory;
  const ExtendedFacts* extended = nullptr;
};

class Node;

// What the expression asks of the walk besides the nodes.
struct Settings {
  size_t maxDepth = SIZE_MAX;  // -maxdepth
  size_t minDepth = 0;         // -mindepth
  bool depthFirst = false;     // -depth: a directory after its contents
  bool oneFileSystem = false;  // -xdev, -mount: no descending onto other file systems
  bool needsEmpty = false;     // -empty: directories' listings are needed to judge them
  // No test or action reads more of an entry than its name and kind (file,
  // directory, link, other): the walk may list names alone.
  bool namesSuffice = true;
  bool json = false;  // -json: failures are JSON lines too
  // The first test or directive that reads the owners, link counts or
  // inodes, for the message when the helper does not report them.
  std::string firstNeedingIds;
  // The first that reads link targets (-lname, %l).
  std::string firstNeedingTargets;
  bool showsTargets = false;  // -ls, -json: link targets where the helper can read them
  // -newer FILE: the remote paths whose modification times the tests compare with.
  std::vector<std::string> references;
};

// Side effects of evaluating an expression on one candidate.
class Evaluation {
 public:
  Evaluation(Output& out, int64_t nowNs, std::span<const int64_t> referenceTimes)
      : out_(out), nowNs_(nowNs), references_(referenceTimes) {}

  Output& out() { return out_; }
  int64_t now() const { return nowNs_; }
  int64_t reference(size_t i) const { return references_[i]; }

  // -prune on this candidate; -quit at all.
  bool pruned = false;
  bool quit = false;

 private:
  Output& out_;
  int64_t nowNs_;
  std::span<const int64_t> references_;
};

class Node {
 public:
  virtual ~Node() = default;
  virtual bool eval(const Candidate& c, Evaluation& e) const = 0;
};

class Expression {
 public:
  // Parses `words` (what follows the paths). An empty expression is -print;
  // one without an action gets -print after it, as find(1) does.
  static Result<Expression> parse(std::span<const std::string> words);

  // Evaluates the whole expression; prints through e.out().
  bool eval(const Candidate& c, Evaluation& e) const { return root_->eval(c, e); }
  const Settings& settings() const { return settings_; }

 private:
  std::shared_ptr<const Node> root_;
  Settings settings_;
};

// The paths of find's operands: the leading words that do not start an
// expression ('-x', '(', ')', '!', ',').
size_t countPaths(std::span<const std::string> words);

}  // namespace find
}  // namespace peekfs::cli
