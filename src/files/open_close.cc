// OPEN and CLOSE.
#include <memory>
#include <utility>

#include "base/io.h"
#include "files/metadata.h"
#include "files/operations.h"
#include "files/request.h"
#include "files/syscalls.h"

namespace peekfs {
namespace {

// The refusal for a file that OPEN does not serve: directories and every
// other kind but a regular file.
std::optional<ErrorReply> refuseKind(const struct stat& st) {
  uint32_t mode = modeWord(st.st_mode);
  if (mode & modebit::kDirectory) return fixedError(fixed::kPathIsDirectory);
  if (!isRegular(mode)) return fixedError(fixed::kNotRegular);
  return std::nullopt;
}

// Checks that the opened file is a regular file (the path may have been
// swapped since it was checked) and makes its reads blocking again; on
// failure the file is closed and the reply for it given.
std::optional<ErrorReply> admitOpened(int fd, const std::string& path, const struct stat& st) {
  std::optional<ErrorReply> refusal = refuseKind(st);
  if (!refusal) {
    if (Status status = clearNonBlocking(fd); !status.ok()) {
      refusal = systemError("open", path, status.sysErrno());
    }
  }
  if (refusal) closeQuietly(fd);
  return refusal;
}

}  // namespace

Reply handleOpen(const openRequest& request, RequestContext& context) {
  if (auto error = checkPath(request.Path)) return *std::move(error);

  // Opening a device can have side effects (a watchdog arms, a tape rewinds),
  // so the kind is checked before the open, and again on the opened file.
  auto before = statFollowing(request.Path);
  if (!before.ok()) return systemError("open", request.Path, before.status().sysErrno());
  if (auto error = refuseKind(*before)) return *std::move(error);

  auto fd = openForReading(request.Path);
  if (!fd.ok()) return systemError("open", request.Path, fd.status().sysErrno());
  auto st = statFile(*fd);
  if (!st.ok()) {
    closeQuietly(*fd);
    return systemError("stat", request.Path, st.status().sysErrno());
  }
  if (auto error = admitOpened(*fd, request.Path, *st)) return *std::move(error);

  auto file = std::make_shared<SharedFile>(*fd, request.Path);
  uint64_t handle = context.handles.addHandle(std::move(file), request);
  return controlReply(opcode::kOpenReply, openRecord(handle, *st, context.described()));
}

Reply handleClose(const closeRequest& request, HandleTable& handles) {
  HandleTable::Taken taken = handles.takeHandle(request.Handle, request);
  if (taken.otherRoute) return fixedError(fixed::kOtherRoute);
  if (taken.entry == nullptr) return fixedError(fixed::kUnknownHandle);
  taken.entry->file->close();
  return controlReply(opcode::kCloseReply, closeReply{request.Handle});
}

}  // namespace peekfs
