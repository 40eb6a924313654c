#include "files/metadata.h"

#include <utility>

namespace peekfs {

int64_t mtimeNs(const struct stat& st) {
  // Unsigned arithmetic wraps where signed overflow would be undefined.
  uint64_t ns = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                static_cast<uint64_t>(st.st_mtim.tv_nsec);
  return static_cast<int64_t>(ns);
}

namespace {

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
  entry.Type.assign(fileKind(entry.Mode));
  setIds(entry, st, ids);
}

}  // namespace peekfs
