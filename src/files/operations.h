// The five file operations. Each takes the raw JSON body of its request and
// the session's handle table and gives its one reply: the operation's reply
// or an ERROR. Every handler first decodes the body, then checks the route,
// then the paths, and only then touches the file system; the first failure
// is the reply. Safe for concurrent use.
#pragma once

#include <string_view>

#include "files/handles.h"
#include "protocol/reply.h"

namespace peekfs {

// Opens a regular file read-only and gives a new handle with the file's
// metadata. Directories give "EISDIR", any other non-regular file "EACCES";
// a FIFO without a writer is refused without waiting.
Reply handleOpen(std::string_view body, HandleTable& handles);

// Reads up to `length` bytes at `offset` from an open handle, as READ_DATA
// with the end flag. The handle must have been opened under the same route.
Reply handleRead(std::string_view body, HandleTable& handles);

// Drops a handle and closes its file; reads already running on it complete.
Reply handleClose(std::string_view body, HandleTable& handles);

// Describes one path without following a final symbolic link. The table is
// unused; the signature is the one of every handler.
Reply handleStat(std::string_view body, HandleTable& handles);

// Lists up to 64 directories; all or nothing per request. The table is unused.
Reply handleList(std::string_view body, HandleTable& handles);

}  // namespace peekfs
