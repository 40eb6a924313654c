// STAT and LIST.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "files/directory.h"
#include "files/metadata.h"
#include "files/operations.h"
#include "files/request.h"
#include "files/syscalls.h"

namespace peekfs {
namespace {

std::optional<ErrorReply> checkListPaths(const std::vector<std::string>& paths) {
  if (paths.size() > maxListPaths) return fixedError(ErrorName::kEIO, kTooManyPathsMessage);
  for (const std::string& path : paths) {
    if (auto error = checkPath(path)) return error;
  }
  return std::nullopt;
}

// The smallest encoding of an entry, without its name: a bound that lets
// reading stop early, before anything is described.
size_t entryFloor() {
  static const size_t floor = json::encode(listEntry{0, 0, "", 0, "file"}).size() + 1;
  return floor;
}

// No entry encodes to more than this: a 255-byte name escaped at 6 bytes a
// byte, and the other members.
constexpr size_t kLargestEntry = 255 * 6 + 256;

// What a LIST holds while it runs, all of it within the request's share of
// the session's memory budget: what the share held when the handler started
// (the request), the reply body, and the listing of the directory being
// read. The share grows before either grows, and never shrinks, so it ends
// at the peak.
class ListMemory {
 public:
  explicit ListMemory(ByteBudget::Share& share) : share_(share), base_(share.bytes()) {}
  void holdBody(size_t capacity) {
    body_ = capacity;
    cover();
  }
  void holdListing(size_t bytes) {
    listing_ = bytes;
    cover();
  }

 private:
  void cover() { share_.growTo(base_ + body_ + listing_); }

  ByteBudget::Share& share_;
  const size_t base_;
  size_t body_ = 0;
  size_t listing_ = 0;
};

// Makes room in `out` for `more` bytes, growing the memory share before the
// string grows, so the body never holds more than its share.
void reserveFor(std::string& out, ListMemory& memory, size_t more = kLargestEntry) {
  if (out.size() + more <= out.capacity()) return;
  // The body is refused once past the frame limit, so it never needs more.
  size_t capacity =
      std::min(std::max(out.capacity() * 2, size_t{64} << 10), maxFramePayload + 2 * kLargestEntry);
  capacity = std::max(capacity, out.size() + more);
  memory.holdBody(capacity);
  out.reserve(capacity);
}

// Appends the result object {"entries":[...],"path":...} for `directory` to
// the reply body `out`, entry by entry, and stops with the outgoing limit
// error as soon as the body passes the frame limit. Entries whose status
// cannot be taken (vanished, or a directory that may be read but not
// searched) are left out.
Status appendResult(std::string& out, const std::string& directory, const DirectoryListing& listing,
                    ListMemory& memory) {
  out.append(R"({"entries":[)");
  bool first = true;
  struct stat st {};
  for (size_t i = 0; i < listing.size(); ++i) {
    if (listing.status(i, st) != 0) continue;
    reserveFor(out, memory);
    if (!first) out.push_back(',');
    first = false;
    json::encodeTo(out, entryRecord(std::string(listing.name(i)), st));
    if (out.size() > maxFramePayload) return Status::Limit(std::string(outgoingLimitMessage));
  }
  reserveFor(out, memory, directory.size() * 6 + 16);
  out.append(R"(],"path":)");
  json::encodeStringTo(out, directory);
  out.push_back('}');
  return Status::Ok();
}

}  // namespace

Reply handleStat(const statRequest& request) {
  if (auto error = checkPath(request.Path)) return *std::move(error);

  auto st = statPath(request.Path);
  if (!st.ok()) return systemError("lstat", request.Path, st.status().sysErrno());
  return controlReply(opcode::kStatReply, statRecord(*st));
}

Reply handleList(const listRequest& request, RequestContext& context) {
  if (auto error = checkListPaths(request.Paths)) return *std::move(error);

  // The body is encoded as the directories are read, so that a reply too large
  // to send is refused as soon as it passes the limit, and no second copy of
  // it is built. It reads as the encoding of a listReply.
  std::string out;
  ListMemory memory(context.memory);
  const HoldBytes holdListing = [&memory](size_t bytes) { memory.holdListing(bytes); };
  reserveFor(out, memory, 64);
  out.append(R"({"results":[)");
  for (size_t i = 0; i < request.Paths.size(); ++i) {
    const std::string& path = request.Paths[i];
    size_t room = maxFramePayload - std::min(out.size(), maxFramePayload);
    memory.holdListing(0);  // the last listing is gone
    auto listing = readDirectory(path, room, entryFloor(), holdListing);
    if (!listing.ok()) return errorReplyOf(listing.status());
    reserveFor(out, memory, 64);
    if (i != 0) out.push_back(',');
    if (Status status = appendResult(out, path, *listing, memory); !status.ok()) {
      return errorReplyOf(status);
    }
  }
  reserveFor(out, memory, 2);
  out.append("]}");
  if (out.size() > maxFramePayload) return fixedError(ErrorName::kEIO, outgoingLimitMessage);
  return ControlReply{opcode::kListReply, std::move(out)};
}

}  // namespace peekfs
