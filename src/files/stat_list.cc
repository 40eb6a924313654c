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

// Makes room in `out` for one more entry, growing the memory share before
// the string grows, so the body never holds more than its share.
void reserveFor(std::string& out, ByteBudget::Share& memory, size_t more = kLargestEntry) {
  if (out.size() + more <= out.capacity()) return;
  // The body is refused once past the frame limit, so it never needs more.
  size_t capacity =
      std::min(std::max(out.capacity() * 2, size_t{64} << 10), maxFramePayload + 2 * kLargestEntry);
  capacity = std::max(capacity, out.size() + more);
  memory.growTo(memory.bytes() + (capacity - out.capacity()));
  out.reserve(capacity);
}

// Appends the result object {"entries":[...],"path":...} for `directory` to
// the reply body `out`, entry by entry, and stops with the outgoing limit
// error as soon as the body passes the frame limit. Entries whose status
// cannot be taken (vanished, or a directory that may be read but not
// searched) are left out.
Status appendResult(std::string& out, const std::string& directory,
                    std::vector<DirectoryEntry> entries, ByteBudget::Share& memory) {
  out.append(R"({"entries":[)");
  bool first = true;
  for (DirectoryEntry& entry : entries) {
    if (!entry.status) {
      auto st = statPath(entryPath(directory, entry.name));
      if (!st.ok()) continue;
      entry.status = *st;
    }
    reserveFor(out, memory);
    if (!first) out.push_back(',');
    first = false;
    json::encodeTo(out, entryRecord(std::move(entry.name), *entry.status));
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
  reserveFor(out, context.memory, 64);
  out.append(R"({"results":[)");
  for (size_t i = 0; i < request.Paths.size(); ++i) {
    const std::string& path = request.Paths[i];
    size_t room = maxFramePayload - std::min(out.size(), maxFramePayload);
    auto entries = readDirectory(path, room, entryFloor());
    if (!entries.ok()) return errorReplyOf(entries.status());
    reserveFor(out, context.memory, 64);
    if (i != 0) out.push_back(',');
    if (Status status = appendResult(out, path, std::move(*entries), context.memory);
        !status.ok()) {
      return errorReplyOf(status);
    }
  }
  reserveFor(out, context.memory, 2);
  out.append("]}");
  if (out.size() > maxFramePayload) return fixedError(ErrorName::kEIO, outgoingLimitMessage);
  return ControlReply{opcode::kListReply, std::move(out)};
}

}  // namespace peekfs
