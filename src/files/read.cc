// READ.
#include <cstdint>
#include <limits>
#include <new>
#include <optional>

#include "base/io.h"
#include "files/operations.h"
#include "files/request.h"
#include "files/syscalls.h"

namespace peekfs {
namespace {

// Offsets from here on are negative file positions.
constexpr uint64_t kFirstNegativeOffset = uint64_t{1} << 63;

// READs from this size on are staged in a pipe when the output takes spliced
// data; smaller ones cost fewer system calls copied (one pread, one writev
// against a splice in, a header write and a splice out).
constexpr size_t kSpliceFrom = 64 * 1024;
// READ buffers from this size on come from the session's pool.
constexpr size_t kPooledFrom = 64 * 1024;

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

DataBody newBody(size_t capacity, RequestContext& context) {
  if (context.buffers != nullptr && capacity >= kPooledFrom) {
    BufferPool::Buffer buffer = context.buffers->get(dataHeaderSize + capacity);
    if (buffer.empty()) throw std::bad_alloc();
    return DataBody(std::move(buffer), capacity);
  }
  return DataBody(capacity);
}

// The data of a READ copied through a buffer, `prefix` bytes of which are
// already staged in `staged` (moved over first).
Reply copyRead(SharedFile& file, uint64_t offset, uint32_t length, RequestContext& context,
               StagingPipe* staged) {
  // One byte more than asked for is read: when it comes, the file goes on
  // past this reply and no status call is needed to clear the end flag.
  // Not zero-filled. The data is in hand before anything is written, so a
  // file that shrinks mid-read gives a short, true reply and is never padded.
  // (Not where that byte would lie past the largest file position.)
  size_t extra = offset + length < kFirstNegativeOffset - 1 ? 1 : 0;
  context.memory.growTo(context.memory.bytes() + dataHeaderSize + length + extra);
  DataBody body = newBody(size_t{length} + extra, context);
  size_t prefix = 0;
  if (staged != nullptr) {
    prefix = staged->staged();
    if (Status s = staged->drainInto(body.dataArea()); !s.ok()) {
      return systemError("read", file.path(), s.sysErrno());
    }
  }
  auto count =
      preadFull(file.fd(), body.dataArea().subspan(prefix), static_cast<int64_t>(offset + prefix));
  if (!count.ok()) return systemError("read", file.path(), count.status().sysErrno());
  size_t got = prefix + *count;
  bool endOfFile = false;
  if (got > length) {
    got = length;  // the file goes on
  } else if (got < length) {
    endOfFile = true;
  } else {
    endOfFile = endsAtFileEnd(file.fd(), offset, got);
  }
  body.finish(got, endOfFile);
  return DataReply{std::move(body)};
}

// The data of a READ staged in the thread's pipe, or nothing when this READ
// cannot go that way (the file cannot be spliced): then nothing is staged.
// The data of a READ staged in a pipe, or nothing when this READ cannot go
// that way (no pipe is free, or the file cannot be spliced).
std::optional<Reply> stagedRead(SharedFile& file, uint64_t offset, uint32_t length,
                                RequestContext& context) {
  StagingPipes::Lease pipe = context.staging->acquire();
  if (!pipe || !pipe->fits(offset, length)) return std::nullopt;
  int error = 0;
  switch (pipe->fill(file.fd(), offset, length, error)) {
    case StagingPipe::Fill::kFull: {
      bool endOfFile = endsAtFileEnd(file.fd(), offset, length);
      return StagedDataReply{std::move(pipe), length, endOfFile};
    }
    case StagingPipe::Fill::kEndOfFile: {
      size_t staged = pipe->staged();
      return StagedDataReply{std::move(pipe), staged, true};
    }
    case StagingPipe::Fill::kUnsupported:
      return std::nullopt;
    case StagingPipe::Fill::kStopped:
      break;
  }
  // The pipe filled up early, or the file gave an error: the copying path
  // takes over from where the pipe stopped (and meets the error itself).
  return copyRead(file, offset, length, context, &*pipe);
}

Reply readAt(SharedFile& file, uint64_t offset, uint32_t length, RequestContext& context) {
  ReadLease lease(file);
  if (!lease.held()) return describedError("read", file.path(), kFileClosedDescription);
  if (context.staging != nullptr && length >= kSpliceFrom) {
    if (auto reply = stagedRead(file, offset, length, context)) return *std::move(reply);
  }
  return copyRead(file, offset, length, context, nullptr);
}

}  // namespace

Reply handleRead(const readRequest& request, RequestContext& context) {
  if (request.Length == 0 || request.Length > maxReadLength) {
    return fixedError(fixed::kReadLength);
  }
  auto entry = context.handles.findHandle(request.Handle);
  if (auto error = checkHandle(entry, request)) return *std::move(error);
  if (request.Offset >= kFirstNegativeOffset) {
    return describedError("readat", entry->file->path(), kNegativeOffsetDescription);
  }
  return readAt(*entry->file, request.Offset, request.Length, context);
}

}  // namespace peekfs
