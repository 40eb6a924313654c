// The error names of ERROR replies, shared by the helper and its clients.
//
// Every ERROR body carries one of eight names in its `errno` member. The
// helper picks them; a client maps them back to the system's error numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace peekfs {

enum class ErrorName : uint8_t {
  kEACCES,   // route refused, request before HELLO, not a regular file, permission class
  kEIO,      // undecodable or invalid request, and every system error not named otherwise
  kEISDIR,   // OPEN of a directory
  kENOENT,   // not-found class
  kENOTDIR,  // a path that continues below a non-directory; LIST of a non-directory
  kELOOP,    // too many symbolic links
  kEPROTO,   // a second HELLO
  kESTALE,   // a handle that is not open
};

// A fixed ERROR reply of the helper: its name and its message.
struct FixedError {
  ErrorName name;
  std::string_view message;
};

// Every fixed ERROR the helper sends. Every other message is the text of a
// decoder error or "<op> <path>: <description>" for a failed system call.
namespace fixed {
// The session.
inline constexpr FixedError kHelloRequired{ErrorName::kEACCES, "HELLO is required before requests"};
inline constexpr FixedError kUnsupportedOpcode{ErrorName::kEIO, "unsupported opcode"};
inline constexpr FixedError kHelloRepeated{ErrorName::kEPROTO, "HELLO was already completed"};
inline constexpr FixedError kHelloValues{ErrorName::kEIO, "invalid HELLO negotiation values"};
inline constexpr FixedError kOutOfMemory{ErrorName::kEIO, "out of memory"};
// The checks every file request passes.
inline constexpr FixedError kNeedNodeAndEnv{ErrorName::kEACCES,
                                            "request requires explicit Node and Env"};
inline constexpr FixedError kDockerRouteOnly{
    ErrorName::kEACCES, "helper accepts only an explicit Docker container route"};
inline constexpr FixedError kBadPath{ErrorName::kEIO,
                                     "path must be a non-empty NUL-free absolute path"};
// The file operations.
inline constexpr FixedError kPathIsDirectory{ErrorName::kEISDIR, "path is a directory"};
inline constexpr FixedError kNotRegular{ErrorName::kEACCES, "not a regular file"};
inline constexpr FixedError kReadLength{ErrorName::kEIO,
                                        "read length must be between 1 and 16777216 bytes"};
inline constexpr FixedError kUnknownHandle{ErrorName::kESTALE, "unknown handle"};
inline constexpr FixedError kOtherRoute{ErrorName::kEACCES,
                                        "handle belongs to a different Node or Env"};
inline constexpr FixedError kTooManyPaths{ErrorName::kEIO, "LIST accepts at most 64 paths"};
// The requests of extensions.
inline constexpr FixedError kBadCookie{ErrorName::kEIO, "LIST_PAGE cookie is not one it gave"};
}  // namespace fixed

// Descriptions of the failures of system calls that have no error number,
// sent as "<op> <path>: <description>" with "EIO".
inline constexpr std::string_view kNegativeOffsetDescription = "negative offset";
inline constexpr std::string_view kFileClosedDescription = "file already closed";

// The name as it travels: "EACCES", "EIO", ...
std::string_view errorNameText(ErrorName name);

// The name for `text`, matched exactly; nothing for any other text.
std::optional<ErrorName> parseErrorName(std::string_view text);

// The system error number of the same name (EACCES for kEACCES, ...).
int errnoValue(ErrorName name);

// The system error number for an `errno` member as received: the number of
// the same name, or EIO for a text that is not one of the eight names.
int errnoValue(std::string_view text);

}  // namespace peekfs
