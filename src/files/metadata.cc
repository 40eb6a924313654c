/*
 * Turns a struct stat into the records that OPEN, STAT and LIST send. Each builder converts the
 * mode first, clamps the time through mtimeNs, and leaves the optional ids to setIds. The entry
 * path fills in place, so LIST can reuse one record.
 */
#include "files/metadata.h"

#include <cstdint>
#include <utility>

namespace peekfs {

int64_t mtimeNs(const struct stat& st) {
  constexpr int64_t kNsPerSecond = 1000000000;
  int64_t seconds = st.st_mtim.tv_sec;
  int64_t ns = st.st_mtim.tv_nsec;
  // Both parts of one sign, so that an overflow means the time itself is out of range.
  if (seconds < 0 && ns > 0) {
    // A time of -1.5 s arrives as -2 s and 500000000 ns; here it becomes -1 s and -500000000 ns.
    ++seconds;
    ns -= kNsPerSecond;
  }
  int64_t total = 0;
  if (__builtin_mul_overflow(seconds, kNsPerSecond, &total) ||
      __builtin_add_overflow(total, ns, &total)) {
    // Overflow needs a large seconds value, so its sign tells which end was passed.
    return seconds < 0 ? INT64_MIN : INT64_MAX;
  }
  return total;
}

namespace {

// Without ids the members keep their old values, so a reused entry needs the same flag each time.
template <class R>
void setIds(R& record, const struct stat& st, bool ids) {
  if (!ids) return;
  record.Dev = static_cast<uint64_t>(st.st_dev);
  record.Gid = static_cast<uint32_t>(st.st_gid);
  record.Ino = static_cast<uint64_t>(st.st_ino);
  record.Nlink = static_cast<uint64_t>(st.st_nlink);
  record.Uid = static_cast<uint32_t>(st.st_uid);
}

}  // namespace

openReply openRecord(uint64_t handle, const struct stat& st, bool ids) {
  openReply record{handle, modeWord(st.st_mode), mtimeNs(st), static_cast<int64_t>(st.st_size)};
  setIds(record, st, ids);
  return record;
}

statReply statRecord(const struct stat& st, bool ids) {
  uint32_t mode = modeWord(st.st_mode);
  statReply record{mode, mtimeNs(st), static_cast<int64_t>(st.st_size),
                   std::string(fileKind(mode))};
  setIds(record, st, ids);
  return record;
}

listEntry entryRecord(std::string name, const struct stat& st, bool ids) {
  listEntry record;
  fillEntry(record, name, st, ids);
  return record;
}

void fillEntry(listEntry& entry, std::string_view name, const struct stat& st, bool ids) {
  entry.Mode = modeWord(st.st_mode);
  entry.MtimeNs = mtimeNs(st);
  entry.Name.assign(name);
  entry.Size = static_cast<int64_t>(st.st_size);
  // The kind comes from the converted mode word, so Mode must be set first.
  entry.Type.assign(fileKind(entry.Mode));
  setIds(entry, st, ids);
}

}  // namespace peekfs
