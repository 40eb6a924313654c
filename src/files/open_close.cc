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

// Checks that the opened file is a regular file and makes its reads blocking
// again; on failure the file is closed and the reply for it given.
std::optional<ErrorReply> admitOpened(int fd, const std::string& path, const struct stat& st) {
  std::optional<ErrorReply> refusal;
  uint32_t mode = modeWord(st.st_mode);
  if (mode & modebit::kDirectory) {
    refusal = fixedError(ErrorName::kEISDIR, kPathIsDirectoryMessage);
  } else if (!isRegular(mode)) {
    refusal = fixedError(ErrorName::kEACCES, kNotRegularMessage);
  } else if (Status status = clearNonBlocking(fd); !status.ok()) {
    refusal = systemError("open", path, status.sysErrno());
  }
  if (refusal) closeQuietly(fd);
  return refusal;
}

}  // namespace

Reply handleOpen(const openRequest& request, HandleTable& handles) {
  if (auto error = checkPath(request.Path)) return *std::move(error);

  auto fd = openForReading(request.Path);
  if (!fd.ok()) return systemError("open", request.Path, fd.status().sysErrno());
  auto st = statFile(*fd);
  if (!st.ok()) {
    closeQuietly(*fd);
    return systemError("stat", request.Path, st.status().sysErrno());
  }
  if (auto error = admitOpened(*fd, request.Path, *st)) return *std::move(error);

  auto file = std::make_shared<SharedFile>(*fd, request.Path);
  uint64_t handle = handles.addHandle(std::move(file), request);
  return controlReply(opcode::kOpenReply, openRecord(handle, *st));
}

Reply handleClose(const closeRequest& request, HandleTable& handles) {
  auto entry = handles.findHandle(request.Handle);
  if (auto error = checkHandle(entry, request)) return *std::move(error);

  handles.dropHandle(request.Handle);
  entry->file->close();
  return controlReply(opcode::kCloseReply, closeReply{request.Handle});
}

}  // namespace peekfs
