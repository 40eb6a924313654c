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

// Seconds * 1e9 + nanoseconds of a time; times before 1970 are negative. A
// time outside what 64 bits of nanoseconds hold (before 1677-09-21 or after
// 2262-04-11) is clamped to the nearest one they hold.
int64_t timeNs(const struct timespec& t);
// timeNs of the modification time.
inline int64_t mtimeNs(const struct stat& st) {
  return timeNs(st.st_mtim);
}

// No listing entry encodes to more than this: a 255-byte name escaped at 6
// bytes a byte, and every other member at its longest (ids and change time
// included: some 270 bytes).
inline constexpr size_t kLargestEntryBytes = 255 * 6 + 320;

// What a description carries beyond the record of every session.
struct Described {
  bool ids = false;         // "stat_ids": device, owner, group, inode number, link count
  bool changeTime = false;  // "change_time": the status change time
};

// The records for one status, with what `with` adds.
openReply openRecord(uint64_t handle, const struct stat& st, Described with = {});
statReply statRecord(const struct stat& st, Described with = {});
listEntry entryRecord(std::string name, const struct stat& st, Described with = {});
// Sets every member of `entry` from `name` and `st`, reusing its buffers.
void fillEntry(listEntry& entry, std::string_view name, const struct stat& st, Described with = {});

}  // namespace peekfs
