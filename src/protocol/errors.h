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
