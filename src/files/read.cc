// READ.
#include <cstdint>
#include <limits>

#include "base/io.h"
#include "files/operations.h"
#include "files/request.h"
#include "files/syscalls.h"

namespace peekfs {
namespace {

// Offsets from here on are negative file positions.
constexpr uint64_t kFirstNegativeOffset = uint64_t{1} << 63;

// A read that filled its buffer reached the end only if the file, as it is
// now, ends exactly there; a file that grew or shrank since OPEN is judged by
// its current size. A read that went past the reported size shows the size is
// not authoritative (files in /proc report 0): the flag stays clear and a
// later READ finds the end by a short read. Without a status the flag stays
// clear too.
bool endsAtFileEnd(int fd, uint64_t offset, size_t count) {
  auto st = statFile(fd);
  if (!st.ok() || st->st_size < 0) return false;
  return offset + count == static_cast<uint64_t>(st->st_size);
}

Reply readAt(SharedFile& file, uint64_t offset, uint32_t length, ByteBudget::Share& memory) {
  ReadLease lease(file);
  if (!lease.held()) return describedError("read", file.path(), kFileClosedDescription);

  // Not zero-filled: only the pages the read touches are committed. The
  // data is in hand before anything is written, so a file that shrinks
  // mid-read gives a short, true reply and is never padded.
  memory.growTo(memory.bytes() + dataHeaderSize + length);
  DataBody body(length);
  auto count = preadFull(file.fd(), body.dataArea(), static_cast<int64_t>(offset));
  if (!count.ok()) return systemError("read", file.path(), count.status().sysErrno());
  bool endOfFile = *count < length || endsAtFileEnd(file.fd(), offset, *count);
  body.finish(*count, endOfFile);
  return DataReply{std::move(body)};
}

}  // namespace

Reply handleRead(const readRequest& request, RequestContext& context) {
  if (request.Length == 0 || request.Length > maxReadLength) {
    return fixedError(ErrorName::kEIO, kReadLengthMessage);
  }
  auto entry = context.handles.findHandle(request.Handle);
  if (auto error = checkHandle(entry, request)) return *std::move(error);
  if (request.Offset >= kFirstNegativeOffset) {
    return describedError("readat", entry->file->path(), kNegativeOffsetDescription);
  }
  return readAt(*entry->file, request.Offset, request.Length, context.memory);
}

}  // namespace peekfs
