// What the kernel sees of a remote file: the helper's metadata turned into a
// struct stat, helper error names turned into errno values, and the names
// that may appear in a directory.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "client/lib/client.h"

namespace peekfs::mount {

// A file as the helper describes it. Sizes and times are taken as reported,
// except that a negative size is shown as 0. The ids and the change time come
// only from a helper that agreed to report them (the extensions "stat_ids"
// and "change_time").
struct RemoteAttr {
  uint32_t mode = 0;  // the helper's mode word
  int64_t mtimeNs = 0;
  int64_t size = 0;
  std::optional<uint64_t> ino;
  std::optional<uint64_t> dev;
  std::optional<uint64_t> nlink;
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  std::optional<int64_t> ctimeNs;
};

// The attributes of a STAT or OPEN reply or of a listing entry.
template <class Reply>
RemoteAttr remoteAttrOf(const Reply& r) {
  return {r.Mode, r.MtimeNs, r.Size, r.Ino, r.Dev, r.Nlink, r.Uid, r.Gid, r.CtimeNs};
}

// Owner shown: -o uid=,gid= where given, else the remote owner where the
// helper reports it, else the mounting user.
struct Owner {
  std::optional<uid_t> uid;  // -o uid=
  std::optional<gid_t> gid;  // -o gid=
  uid_t mountingUid = 0;
  gid_t mountingGid = 0;
};

// How remote attributes are shown: the owner, and the device of the mounted
// root, whose inode numbers are shown as they are.
struct Shown {
  Owner owner;
  std::optional<uint64_t> rootDev;
};

// The type and permission bits of st_mode for a mode word.
mode_t modeFromWord(uint32_t word);
bool isDirectoryWord(uint32_t word);

// The inode number shown for `attr`: the remote one where the helper reports
// it, else `node` (the number the kernel knows the file by). Files on other
// devices than the root have their number mixed with their device, so that
// files of two file systems below the root rarely share one.
uint64_t shownIno(const RemoteAttr& attr, uint64_t node, const Shown& shown);

// A struct stat for the kernel's node `node`.
struct stat toStat(const RemoteAttr& attr, uint64_t node, const Shown& shown);

// The errno for a failed request: the helper's error name, or EIO for
// anything else (a broken connection, a reply that made no sense).
int errnoOf(const client::Error& error);

// True for a name the kernel can take as a directory entry: not empty, not
// "." or "..", no '/' or NUL, at most 255 bytes. A helper that sends other
// names is not believed.
bool isUsableName(std::string_view name);

}  // namespace peekfs::mount
