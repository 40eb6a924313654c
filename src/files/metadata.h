// The file metadata record shared by OPEN, STAT and LIST replies: a kind, a
// size, a modification time in nanoseconds and a mode word (protocol/mode.h).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/messages.h"
#include "protocol/mode.h"

namespace peekfs {

// Seconds * 1e9 + nanoseconds of the modification time; times before 1970
// are negative. A time outside what 64 bits of nanoseconds hold (before
// 1677-09-21 or after 2262-04-11) is clamped to the nearest one they hold.
int64_t mtimeNs(const struct stat& st);

// The records for one status. With `ids` (the extension "stat_ids"), they
// carry the device, owner, group, inode number and link count as well.
openReply openRecord(uint64_t handle, const struct stat& st, bool ids = false);
statReply statRecord(const struct stat& st, bool ids = false);
listEntry entryRecord(std::string name, const struct stat& st, bool ids = false);
// Sets every member of `entry` from `name` and `st`, reusing its buffers.
void fillEntry(listEntry& entry, std::string_view name, const struct stat& st, bool ids = false);

}  // namespace peekfs
