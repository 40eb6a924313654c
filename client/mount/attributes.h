// What the kernel sees of a remote file: the helper's metadata turned into a
// struct stat, helper error names turned into errno values, and the names
// that may appear in a directory.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string_view>

#include "client/lib/client.h"

namespace peekfs::mount {

// A file as the helper describes it. Sizes and times are taken as reported,
// except that a negative size is shown as 0.
struct RemoteAttr {
  uint32_t mode = 0;  // the helper's mode word
  int64_t mtimeNs = 0;
  int64_t size = 0;
};

// Owner shown for every file: the mounting user unless -o uid=,gid= said otherwise.
struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The type and permission bits of st_mode for a mode word.
mode_t modeFromWord(uint32_t word);
bool isDirectoryWord(uint32_t word);

// A struct stat for inode `ino`.
struct stat toStat(const RemoteAttr& attr, uint64_t ino, Owner owner);

// The errno for a failed request: the helper's error name, or EIO for
// anything else (a broken connection, a reply that made no sense).
int errnoOf(const client::Error& error);

// True for a name the kernel can take as a directory entry: not empty, not
// "." or "..", no '/' or NUL, at most 255 bytes. A helper that sends other
// names is not believed.
bool isUsableName(std::string_view name);

}  // namespace peekfs::mount
