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

// A fixed ERROR reply (protocol/errors.h).
inline ErrorReply fixedError(const FixedError& error) {
  return ErrorReply{error.name, std::string(error.message)};
}

}  // namespace peekfs
