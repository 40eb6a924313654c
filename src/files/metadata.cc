#include "files/metadata.h"

#include <utility>

namespace peekfs {

int64_t mtimeNs(const struct stat& st) {
  // Unsigned arithmetic wraps where signed overflow would be undefined.
  uint64_t ns = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                static_cast<uint64_t>(st.st_mtim.tv_nsec);
  return static_cast<int64_t>(ns);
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
