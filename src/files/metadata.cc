#include "files/metadata.h"

#include <cstdint>
#include <utility>

namespace peekfs {

int64_t timeNs(const struct timespec& t) {
  constexpr int64_t kNsPerSecond = 1000000000;
  int64_t seconds = t.tv_sec;
  int64_t ns = t.tv_nsec;
  // Both parts of one sign, so that an overflow means the time itself is out of range.
  if (seconds < 0 && ns > 0) {
    ++seconds;
    ns -= kNsPerSecond;
  }
  int64_t total = 0;
  if (__builtin_mul_overflow(seconds, kNsPerSecond, &total) ||
      __builtin_add_overflow(total, ns, &total)) {
    return seconds < 0 ? INT64_MIN : INT64_MAX;
  }
  return total;
}

namespace {

template <class R>
void setExtras(R& record, const struct stat& st, Described with) {
  if (with.changeTime) record.CtimeNs = timeNs(st.st_ctim);
  if (!with.ids) return;
  record.Dev = static_cast<uint64_t>(st.st_dev);
  record.Gid = static_cast<uint32_t>(st.st_gid);
  record.Ino = static_cast<uint64_t>(st.st_ino);
  record.Nlink = static_cast<uint64_t>(st.st_nlink);
  record.Uid = static_cast<uint32_t>(st.st_uid);
}

}  // namespace

openReply openRecord(uint64_t handle, const struct stat& st, Described with) {
  openReply record{handle, modeWord(st.st_mode), mtimeNs(st), static_cast<int64_t>(st.st_size)};
  setExtras(record, st, with);
  return record;
}

statReply statRecord(const struct stat& st, Described with) {
  uint32_t mode = modeWord(st.st_mode);
  statReply record{mode, mtimeNs(st), static_cast<int64_t>(st.st_size),
                   std::string(fileKind(mode))};
  setExtras(record, st, with);
  return record;
}

listEntry entryRecord(std::string name, const struct stat& st, Described with) {
  listEntry record;
  fillEntry(record, name, st, with);
  return record;
}

void fillEntry(listEntry& entry, std::string_view name, const struct stat& st, Described with) {
  entry.Mode = modeWord(st.st_mode);
  entry.MtimeNs = mtimeNs(st);
  entry.Name.assign(name);
  entry.Size = static_cast<int64_t>(st.st_size);
  entry.Type.assign(fileKind(entry.Mode));
  setExtras(entry, st, with);
}

}  // namespace peekfs
