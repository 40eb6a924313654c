// STAT and LIST.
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

// Entries whose status cannot be taken (vanished, or a directory that may be
// read but not searched) are left out.
listResult describeEntries(const std::string& directory, std::vector<DirectoryEntry> entries) {
  listResult result;
  result.Path = directory;
  result.Entries.reserve(entries.size());
  for (DirectoryEntry& entry : entries) {
    if (!entry.status) {
      auto st = statPath(entryPath(directory, entry.name));
      if (!st.ok()) continue;
      entry.status = *st;
    }
    result.Entries.push_back(entryRecord(std::move(entry.name), *entry.status));
  }
  return result;
}

// A size no encoding of `reply` can be below: every entry costs at least its
// name and the members of an entry with the shortest values.
size_t encodedSizeFloor(const listReply& reply) {
  static const size_t kEntryFloor = json::encode(listEntry{0, 0, "", 0, "file"}).size();
  size_t floor = 0;
  for (const listResult& result : reply.Results) {
    floor += result.Path.size();
    for (const listEntry& entry : result.Entries) floor += kEntryFloor + entry.Name.size();
  }
  return floor;
}

// The reply, unless its body would exceed the frame limit: then the request
// is answered with the error instead and the session goes on.
Reply sizedListReply(const listReply& reply) {
  if (encodedSizeFloor(reply) > maxFramePayload)
    return fixedError(ErrorName::kEIO, outgoingLimitMessage);
  Reply encoded = controlReply(opcode::kListReply, reply);
  if (std::get<ControlReply>(encoded).Json.size() > maxFramePayload) {
    return fixedError(ErrorName::kEIO, outgoingLimitMessage);
  }
  return encoded;
}

}  // namespace

Reply handleStat(const statRequest& request) {
  if (auto error = checkPath(request.Path)) return *std::move(error);

  auto st = statPath(request.Path);
  if (!st.ok()) return systemError("lstat", request.Path, st.status().sysErrno());
  return controlReply(opcode::kStatReply, statRecord(*st));
}

Reply handleList(const listRequest& request) {
  if (auto error = checkListPaths(request.Paths)) return *std::move(error);

  listReply reply;
  reply.Results.reserve(request.Paths.size());
  for (const std::string& path : request.Paths) {
    auto entries = readDirectory(path);
    if (!entries.ok()) return errorReplyOf(entries.status());
    reply.Results.push_back(describeEntries(path, std::move(*entries)));
  }
  return sizedListReply(reply);
}

}  // namespace peekfs
