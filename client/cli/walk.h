// The walk behind find, du, tree, ls -R and get -r: directories are listed
// breadth first, in LISTs of up to 64 paths with several LISTs in flight, so
// that a whole level is listed in parallel. The helper's answers are not
// trusted: entries whose names could escape the directory (empty, ".", "..",
// holding '/' or NUL) are skipped and reported, a name listed twice is taken
// once, no path is listed twice, and the depth is bounded. What the walk
// holds is bounded too: once the directories waiting to be listed pass a
// budget, the walk goes depth first (which holds at most the siblings along
// one path), and past a hard limit it leaves directories out and says so, so
// that an endless or huge tree cannot grow the client without bound.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/cli/commands.h"
#include "protocol/messages.h"

namespace peekfs::cli {

// Deeper trees are cut off (and reported): few real trees come near it, and
// an endless tree from a lying helper stops here.
inline constexpr size_t kMaxWalkDepth = 256;
inline constexpr size_t kNoParent = std::numeric_limits<size_t>::max();

// A directory of the walk.
struct WalkDir {
  std::string path;
  size_t depth = 0;           // 0 for an operand
  size_t id = 0;              // numbered in the order the walk meets them, from 0
  size_t parent = kNoParent;  // the id of the directory that holds it
  listEntry meta;             // as its parent listed it, or as STAT described an operand
  size_t root = 0;            // the index of the operand it is under (set by the walk)
  // What the caller keeps with the directory until it is listed or dropped
  // (WalkCallbacks::childData; for an operand, set by the caller).
  std::shared_ptr<void> data = nullptr;
};

struct WalkOptions {
  // Directories at this depth or deeper are not listed (their entries would be
  // deeper than wanted). Values above kMaxWalkDepth are lowered to it.
  size_t listBelowDepth = kMaxWalkDepth;
  // Ends the note on what was cut off: "the rest is not " + this.
  std::string_view cutOff = "shown";
  // Bytes of directories waiting to be listed past which the walk goes depth
  // first, and past which it leaves directories out.
  size_t depthFirstBytes = size_t{8} << 20;
  size_t maxPendingBytes = size_t{64} << 20;
  // What the caller keeps of the directories listed, in bytes: each listed
  // directory costs its path (and, with `entriesHeld`, its entries). Past
  // this the walk stops listing and says so, for a command that holds what
  // it is given until the walk ends (tree, du) would otherwise grow without
  // bound on an endless tree.
  size_t maxHeldBytes = std::numeric_limits<size_t>::max();
  bool entriesHeld = false;
  // What the caller holds now, for a caller that gives back what it is done
  // with (tree draws and forgets); replaces the walk's own running count.
  std::function<size_t()> heldNow = nullptr;
  // Lists directories in the order tree draws them (per operand, depth
  // first, names in byte order) instead of breadth first, so that what is
  // listed can be drawn and dropped at once. The callbacks still come in
  // the order the LISTs were sent.
  bool preOrder = false;
  // What the caller needs of the entries: a caller that shows only names
  // and kinds lets the helper list without describing each entry.
  client::ListDetail detail = client::ListDetail::kFull;
};

// What tree may hold of listings it cannot draw yet, and ls -R of listings.
inline constexpr size_t kMaxHeldWalkBytes = size_t{96} << 20;

// LISTs the walk keeps in flight.
inline constexpr size_t kWalkListsInFlight = 4;

// What a walk did.
struct WalkStats {
  size_t listed = 0;            // directories listed (or failed)
  size_t peakPendingBytes = 0;  // the most the directories waiting to be listed held
  size_t heldBytes = 0;         // what the caller was given to hold, as WalkOptions counts it
};

struct WalkCallbacks {
  // A directory was listed; `entries` hold only valid names, each once, in
  // the helper's order (ascending bytes). Called on the walking thread, in
  // the order the directories were met (breadth first while the walk is
  // within its budget). The walk is done with `entries`: the callback may
  // take them.
  std::function<void(const WalkDir& dir, std::vector<listEntry>& entries)> listed;
  // A directory could not be listed; the failure is already reported on
  // standard error.
  std::function<void(const WalkDir& dir, const client::Error& error)> failed;
  // A subdirectory `entry` of `dir` is to be listed: gives what the walk
  // keeps with it (WalkDir::data). Called on the walking thread before
  // `listed` is called for `dir`.
  std::function<std::shared_ptr<void>(const WalkDir& dir, const listEntry& entry)> childData;
  // Whether the subdirectory `entry` is to be listed at all (tree leaves out
  // hidden directories); all are when unset.
  std::function<bool(const listEntry& entry)> listable;
};

// Walks the directories `roots` (their ids must be 0, 1, ...; their depth 0).
// Failures are reported through ctx. Gives false when the command cannot go
// on (the connection or the output failed).
bool walkTree(Context& ctx, std::vector<WalkDir> roots, const WalkOptions& options,
              const WalkCallbacks& callbacks, WalkStats* stats = nullptr);

// client.listEach, with every empty listing checked for search permission:
// a directory that can be read but not searched lists empty, and gets the
// outcome EACCES "Permission denied" instead. Every walk lists through this.
std::vector<client::Outcome<listResult>> listChecked(
    client::Client& client, std::span<const std::string> paths,
    std::span<const int64_t> sizeHints = {}, client::ListDetail detail = client::ListDetail::kFull);

// `dir` + "/" + `name`, without doubling a slash that ends `dir`.
std::string joinPath(std::string_view dir, std::string_view name);
// True for a name that cannot escape its directory.
bool isValidEntryName(std::string_view name);
// The last component of `path` ("/a/b/" gives "b", "/" gives "/").
std::string baseName(std::string_view path);

}  // namespace peekfs::cli
