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

openReply openRecord(uint64_t handle, const struct stat& st) {
  return openReply{handle, modeWord(st.st_mode), mtimeNs(st), static_cast<int64_t>(st.st_size)};
}

statReply statRecord(const struct stat& st) {
  uint32_t mode = modeWord(st.st_mode);
  return statReply{mode, mtimeNs(st), static_cast<int64_t>(st.st_size),
                   std::string(fileKind(mode))};
}

listEntry entryRecord(std::string name, const struct stat& st) {
  uint32_t mode = modeWord(st.st_mode);
  return listEntry{mode, mtimeNs(st), std::move(name), static_cast<int64_t>(st.st_size),
                   std::string(fileKind(mode))};
}

void fillEntry(listEntry& entry, std::string_view name, const struct stat& st) {
  entry.Mode = modeWord(st.st_mode);
  entry.MtimeNs = mtimeNs(st);
  entry.Name.assign(name);
  entry.Size = static_cast<int64_t>(st.st_size);
  entry.Type.assign(fileKind(entry.Mode));
}

}  // namespace peekfs
