// Error classes and texts of the file service.
//
// Every failure a file request meets becomes one ERROR reply: an error name
// (protocol/errors.h) and a message. A failed system call is named by
// classifyError and described as "<op> <path>: <description>".
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"
#include "protocol/errors.h"
#include "protocol/reply.h"

namespace peekfs {

// Fixed messages of the file operations.
inline constexpr std::string_view kPathIsDirectoryMessage = "path is a directory";
inline constexpr std::string_view kNotRegularMessage = "not a regular file";
inline constexpr std::string_view kReadLengthMessage =
    "read length must be between 1 and 16777216 bytes";
inline constexpr std::string_view kUnknownHandleMessage = "unknown handle";
inline constexpr std::string_view kOtherRouteMessage = "handle belongs to a different Node or Env";
inline constexpr std::string_view kTooManyPathsMessage = "LIST accepts at most 64 paths";

// Descriptions of the failures that have no system error number.
inline constexpr std::string_view kNegativeOffsetDescription = "negative offset";
inline constexpr std::string_view kFileClosedDescription = "file already closed";

// The error name for a failed file-system call with `sysErrno`: not-found and
// permission classes first, then ENOTDIR, EISDIR and ELOOP; all else is "EIO".
ErrorName classifyError(int sysErrno);

// The lower-case text for `sysErrno`, or "errno N" for a number without one.
std::string describeErrno(int sysErrno);

// A failed system call as a Status: kSystem with `sysErrno` and the message
// "<op> <path>: <description>".
Status systemFailure(std::string_view op, std::string_view path, int sysErrno);

// The reply for a failure built by systemFailure (named by classifyError) or
// any other failure Status (named "EIO"); the message is the Status's.
ErrorReply errorReplyOf(const Status& failure);

// "<op> <path>: <description>" answered with classifyError(sysErrno).
ErrorReply systemError(std::string_view op, std::string_view path, int sysErrno);

// "<op> <path>: <description>" answered with "EIO", for failures that have no
// system error number (a closed file, a negative offset).
ErrorReply describedError(std::string_view op, std::string_view path, std::string_view description);

// A fixed message answered with `name`.
inline ErrorReply fixedError(ErrorName name, std::string_view message) {
  return ErrorReply{name, std::string(message)};
}

}  // namespace peekfs
