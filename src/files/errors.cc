/*
 * Turns error numbers into the name and text that a failed request is answered with. classifyError
 * picks the name, describeErrno picks the description, and errorText joins that description to the
 * operation and path. A reply is built in one of two ways: systemError and describedError make it
 * directly, while systemFailure packs number and text into a Status that errorReplyOf converts
 * later. Both ways classify a system error through the same switch, so a number gets the same name
 * on either. The functions share no changing state, only a constant table.
 */
#include "files/errors.h"

#include <errno.h>

#include <array>

namespace peekfs {
namespace {

// Descriptions indexed by error number; numbers without a text are null.
constexpr std::array<const char*, 133> kDescriptions = {
    nullptr,                                              // 0
    "operation not permitted",                            // 1
    "no such file or directory",                          // 2
    "no such process",                                    // 3
    "interrupted system call",                            // 4
    "input/output error",                                 // 5
    "no such device or address",                          // 6
    "argument list too long",                             // 7
    "exec format error",                                  // 8
    "bad file descriptor",                                // 9
    "no child processes",                                 // 10
    "resource temporarily unavailable",                   // 11
    "cannot allocate memory",                             // 12
    "permission denied",                                  // 13
    "bad address",                                        // 14
    "block device required",                              // 15
    "device or resource busy",                            // 16
    "file exists",                                        // 17
    "invalid cross-device link",                          // 18
    "no such device",                                     // 19
    "not a directory",                                    // 20
    "is a directory",                                     // 21
    "invalid argument",                                   // 22
    "too many open files in system",                      // 23
    "too many open files",                                // 24
    "inappropriate ioctl for device",                     // 25
    "text file busy",                                     // 26
    "file too large",                                     // 27
    "no space left on device",                            // 28
    "illegal seek",                                       // 29
    "read-only file system",                              // 30
    "too many links",                                     // 31
    "broken pipe",                                        // 32
    "numerical argument out of domain",                   // 33
    "numerical result out of range",                      // 34
    "resource deadlock avoided",                          // 35
    "file name too long",                                 // 36
    "no locks available",                                 // 37
    "function not implemented",                           // 38
    "directory not empty",                                // 39
    "too many levels of symbolic links",                  // 40
    nullptr,                                              // 41
    "no message of desired type",                         // 42
    "identifier removed",                                 // 43
    "channel number out of range",                        // 44
    "level 2 not synchronized",                           // 45
    "level 3 halted",                                     // 46
    "level 3 reset",                                      // 47
    "link number out of range",                           // 48
    "protocol driver not attached",                       // 49
    "no CSI structure available",                         // 50
    "level 2 halted",                                     // 51
    "invalid exchange",                                   // 52
    "invalid request descriptor",                         // 53
    "exchange full",                                      // 54
    "no anode",                                           // 55
    "invalid request code",                               // 56
    "invalid slot",                                       // 57
    nullptr,                                              // 58
    "bad font file format",                               // 59
    "device not a stream",                                // 60
    "no data available",                                  // 61
    "timer expired",                                      // 62
    "out of streams resources",                           // 63
    "machine is not on the network",                      // 64
    "package not installed",                              // 65
    "object is remote",                                   // 66
    "link has been severed",                              // 67
    "advertise error",                                    // 68
    "srmount error",                                      // 69
    "communication error on send",                        // 70
    "protocol error",                                     // 71
    "multihop attempted",                                 // 72
    "RFS specific error",                                 // 73
    "bad message",                                        // 74
    "value too large for defined data type",              // 75
    "name not unique on network",                         // 76
    "file descriptor in bad state",                       // 77
    "remote address changed",                             // 78
    "can not access a needed shared library",             // 79
    "accessing a corrupted shared library",               // 80
    ".lib section in a.out corrupted",                    // 81
    "attempting to link in too many shared libraries",    // 82
    "cannot exec a shared library directly",              // 83
    "invalid or incomplete multibyte or wide character",  // 84
    "interrupted system call should be restarted",        // 85
    "streams pipe error",                                 // 86
    "too many users",                                     // 87
    "socket operation on non-socket",                     // 88
    "destination address required",                       // 89
    "message too long",                                   // 90
    "protocol wrong type for socket",                     // 91
    "protocol not available",                             // 92
    "protocol not supported",                             // 93
    "socket type not supported",                          // 94
    "operation not supported",                            // 95
    "protocol family not supported",                      // 96
    "address family not supported by protocol",           // 97
    "address already in use",                             // 98
    "cannot assign requested address",                    // 99
    "network is down",                                    // 100
    "network is unreachable",                             // 101
    "network dropped connection on reset",                // 102
    "software caused connection abort",                   // 103
    "connection reset by peer",                           // 104
    "no buffer space available",                          // 105
    "transport endpoint is already connected",            // 106
    "transport endpoint is not connected",                // 107
    "cannot send after transport endpoint shutdown",      // 108
    "too many references: cannot splice",                 // 109
    "connection timed out",                               // 110
    "connection refused",                                 // 111
    "host is down",                                       // 112
    "no route to host",                                   // 113
    "operation already in progress",                      // 114
    "operation now in progress",                          // 115
    "stale NFS file handle",                              // 116
    "structure needs cleaning",                           // 117
    "not a XENIX named type file",                        // 118
    "no XENIX semaphores available",                      // 119
    "is a named type file",                               // 120
    "remote I/O error",                                   // 121
    "disk quota exceeded",                                // 122
    "no medium found",                                    // 123
    "wrong medium type",                                  // 124
    "operation canceled",                                 // 125
    "required key not available",                         // 126
    "key has expired",                                    // 127
    "key has been revoked",                               // 128
    "key was rejected by service",                        // 129
    "owner died",                                         // 130
    "state not recoverable",                              // 131
    "operation not possible due to RF-kill",              // 132
};

}  // namespace

// Several numbers can share one name, so the name alone does not identify the failure; the message
// built beside it keeps them apart. Any int may be passed: zero and negative numbers match no case
// and take the default.
ErrorName classifyError(int sysErrno) {
  switch (sysErrno) {
    case ENOENT:
      return ErrorName::kENOENT;
    // Both numbers give one name, but the message still differs: on Linux 13 reads "permission
    // denied" and 1 reads "operation not permitted".
    case EACCES:
    case EPERM:
      return ErrorName::kEACCES;
    case ENOTDIR:
      return ErrorName::kENOTDIR;
    case EISDIR:
      return ErrorName::kEISDIR;
    case ELOOP:
      return ErrorName::kELOOP;
    // An answer of kEIO does not mean errno 5 alone. On Linux a full disk (28) also lands here and
    // is told apart only by "no space left on device" in the message. A number that needs its own
    // name must get a case above.
    default:
      return ErrorName::kEIO;
  }
}

// Looks the text up by position in kDescriptions, which follows Linux's numbering, so a row that
// is moved or dropped gives other numbers the wrong text. For example, 2 gives "no such file or
// directory", 41 is a gap in the table and gives "errno 41", and 133, one past the last row, gives
// "errno 133".
std::string describeErrno(int sysErrno) {
  // The order of the tests matters. The sign is checked before the cast, which would turn -1 into
  // a huge size_t, and the range is checked before the element is read, because operator[] does no
  // bounds check. The null test keeps a gap from reaching the std::string constructor, which must
  // not be given a null pointer.
  if (sysErrno >= 0 && static_cast<size_t>(sysErrno) < kDescriptions.size() &&
      kDescriptions[static_cast<size_t>(sysErrno)] != nullptr) {
    return kDescriptions[static_cast<size_t>(sysErrno)];
  }
  // Also reached for zero and negative numbers, so the text is never empty: -1 becomes "errno -1".
  return "errno " + std::to_string(sysErrno);
}

namespace {

// Both the Status and the reply builders get their message here, so a change of layout reaches
// them all. The parts are copied byte for byte, without escaping, and the views need to stay valid
// only until the return.
std::string errorText(std::string_view op, std::string_view path, std::string_view description) {
  std::string text;
  // The 3 counts the space and the two bytes of ": ". For "open", "/a" and the 25-byte "no such
  // file or directory" this reserves 4 + 2 + 25 + 3 = 34 bytes, the exact length of the result, so
  // the appends need not grow the string.
  text.reserve(op.size() + path.size() + description.size() + 3);
  text.append(op).append(" ").append(path).append(": ").append(description);
  return text;
}

}  // namespace

// Keeps the number beside the text because the name is chosen only later, when errorReplyOf reads
// the number back. errno itself is not read here, so the caller must save it before another call
// can overwrite it.
Status systemFailure(std::string_view op, std::string_view path, int sysErrno) {
  // The temporary string from describeErrno lives until the end of this full expression, so
  // errorText's view of it stays valid.
  return Status::System(sysErrno, errorText(op, path, describeErrno(sysErrno)));
}

// Expects a failure: success is not tested for, so an OK status would be turned into an error
// reply as well.
ErrorReply errorReplyOf(const Status& failure) {
  // The number is consulted only under kSystem. A kSystem status with ENOENT is named kENOENT,
  // while a Limit status from reading a directory is named kEIO.
  ErrorName name =
      failure.code() == Status::Code::kSystem ? classifyError(failure.sysErrno()) : ErrorName::kEIO;
  return ErrorReply{name, failure.message()};
}

// Shortcut for a caller that has the number at hand, as handleReadlink does; it uses the same two
// helpers as the way through a Status, without building one.
ErrorReply systemError(std::string_view op, std::string_view path, int sysErrno) {
  return ErrorReply{classifyError(sysErrno), errorText(op, path, describeErrno(sysErrno))};
}

// Nothing is looked up or classified: the description is used as given and the name is kEIO
// whatever it says. A failure that has an error number would lose its more specific name if it
// were sent this way.
ErrorReply describedError(std::string_view op, std::string_view path,
                          std::string_view description) {
  return ErrorReply{ErrorName::kEIO, errorText(op, path, description)};
}

}  // namespace peekfs
