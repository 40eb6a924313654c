/*
 * Turns the text of -o lists and the two operands into the settings of a mount. applyMountOptions
 * hands a list to libfuse's parser, which matches it against kOptions and fills a Given with plain
 * ints and strings; applyGiven then checks the values and copies them into MountOptions. Each
 * Given starts from the flags already set, so several -o lists add up. Bad input comes back as an
 * Invalid status that quotes it.
 */
#include <fuse_opt.h>
#include <stdlib.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <string_view>

#include "client/mount/mount.h"

namespace peekfs::mount {
namespace {

Status badValue(std::string_view name, std::string_view value, std::string_view want) {
  return Status::Invalid("mount: -o " + std::string(name) + " wants " + std::string(want) +
                         ", not '" + std::string(value) + "'");
}

Result<uint32_t> parseId(std::string_view name, const std::string& value) {
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(value.c_str(), &end, 10);
  // strtoul turns "-1" into a huge number instead of failing, hence the look at the sign.
  // 4294967295 is refused too: as a uid_t it is -1, which system calls such as chown take for "no
  // id".
  if (value.empty() || *end != '\0' || errno != 0 || v > 0xFFFFFFFEul || value[0] == '-') {
    return badValue(name, value, "a numeric id");
  }
  return static_cast<uint32_t>(v);
}

// What one -o list sets, as libfuse's option parser fills it: flags as ints,
// values as the text given (checked in applyMountOptions).
struct Given {
  // libfuse writes a whole int at the member's offset, so a bool here would have its neighbours
  // overwritten.
  int ro = 0;
  int rw = 0;
  int allowOther = 0;
  int allowRoot = 0;
  int defaultPermissions = 0;
  int listAhead = 1;
  int debug = 0;
  // Null means the option was not given. The parser allocates these strings and applyMountOptions
  // frees them.
  char* cacheTimeout = nullptr;
  char* filesAhead = nullptr;
  char* uid = nullptr;
  char* gid = nullptr;
  std::string* unknown = nullptr;  // where an option not in the table goes
};

// For a plain flag libfuse stores `value` in the member; for a pattern with %s it stores a copy of
// the text and `value` goes unused.
#define PEEKFS_OPTION(pattern, member, value) \
  fuse_opt {                                  \
    pattern, offsetof(Given, member), value   \
  }

// Every option of -o, one per line.
const fuse_opt kOptions[] = {
    PEEKFS_OPTION("ro", ro, 1),  // accepted: the mount is always read-only
    PEEKFS_OPTION("rw", rw, 1),  // refused
    PEEKFS_OPTION("allow_other", allowOther, 1),
    PEEKFS_OPTION("allow_root", allowRoot, 1),
    PEEKFS_OPTION("default_permissions", defaultPermissions, 1),
    PEEKFS_OPTION("list_ahead", listAhead, 1),
    PEEKFS_OPTION("no_list_ahead", listAhead, 0),
    PEEKFS_OPTION("debug", debug, 1),
    PEEKFS_OPTION("cache_timeout=%s", cacheTimeout, 0),
    PEEKFS_OPTION("files_ahead=%s", filesAhead, 0),
    PEEKFS_OPTION("uid=%s", uid, 0),
    PEEKFS_OPTION("gid=%s", gid, 0),
    FUSE_OPT_END,
};

#undef PEEKFS_OPTION

// Anything the table does not hold: remembered for the message, and refused.
int refuseUnknown(void* given, const char* arg, int key, fuse_args*) {
  // FUSE_OPT_KEY_OPT marks an option that matched no pattern. Returning 1 keeps any other
  // argument, while -1 makes fuse_opt_parse fail.
  if (key != FUSE_OPT_KEY_OPT) return 1;
  *static_cast<Given*>(given)->unknown = arg;
  return -1;
}

Result<std::chrono::milliseconds> parseSeconds(std::string_view name, const std::string& value) {
  char* end = nullptr;
  double seconds = std::strtod(value.c_str(), &end);
  // strtod accepts "nan" and "inf", which isfinite refuses. Zero is allowed, and the upper bound
  // keeps the product below well inside int64_t.
  if (value.empty() || *end != '\0' || !std::isfinite(seconds) || seconds < 0 || seconds > 1e7) {
    return badValue(name, value, "a number of seconds");
  }
  // Rounds to the nearest millisecond, so 0.0004 becomes 0.
  return std::chrono::milliseconds(static_cast<int64_t>(std::llround(seconds * 1000)));
}

Result<size_t> parseFilesAhead(std::string_view name, const std::string& value) {
  char* end = nullptr;
  errno = 0;
  unsigned long n = std::strtoul(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || errno != 0 || value[0] == '-' || n > 64) {
    return badValue(name, value, "a number of files from 0 to 64");
  }
  return size_t{n};
}

// Sets `target` from the text given for option `name`, when there is one.
template <class T, class Parse>
Status setValue(std::string_view name, const char* given, Parse parse, T& target) {
  // An option missing from this list leaves the target as an earlier list set it, so values need
  // no seeding in Given as the flags do.
  if (given == nullptr) return Status::Ok();
  auto parsed = parse(name, std::string(given));
  if (!parsed.ok()) return std::move(parsed).status();
  target = *parsed;
  return Status::Ok();
}

// What one -o list gives, checked, into `o`.
Status applyGiven(const Given& given, MountOptions& o) {
  if (given.rw != 0)
    return Status::Invalid("mount: the file system is read-only; -o rw is refused");
  // Values are stored one by one as they pass: a bad uid returns with cache_timeout already
  // changed, but with the flags below untouched.
  if (Status s = setValue("cache_timeout", given.cacheTimeout, parseSeconds, o.cacheTimeout);
      !s.ok()) {
    return s;
  }
  if (Status s = setValue("files_ahead", given.filesAhead, parseFilesAhead, o.filesAhead);
      !s.ok()) {
    return s;
  }
  if (Status s = setValue("uid", given.uid, parseId, o.uid); !s.ok()) return s;
  if (Status s = setValue("gid", given.gid, parseId, o.gid); !s.ok()) return s;
  o.allowOther = given.allowOther != 0;
  o.allowRoot = given.allowRoot != 0;
  o.defaultPermissions = given.defaultPermissions != 0;
  o.listAhead = given.listAhead != 0;
  o.debug = given.debug != 0;
  return Status::Ok();
}

}  // namespace

Status applyMountOptions(std::string_view list, MountOptions& o) {
  // Flags set by an earlier -o stay set unless this one changes them.
  Given given;
  given.allowOther = o.allowOther;
  given.allowRoot = o.allowRoot;
  given.defaultPermissions = o.defaultPermissions;
  given.listAhead = o.listAhead;
  given.debug = o.debug;
  // The parser wants a terminated, writable char*, and a string_view promises neither.
  std::string text(list);
  char program[] = "peekfs";
  char dashO[] = "-o";
  // Laid out like a command line, because fuse_opt_parse takes argv[0] for the program name and
  // skips it.
  char* argv[] = {program, dashO, text.data(), nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, argv);
  std::string unknown;
  given.unknown = &unknown;
  int parsed = fuse_opt_parse(&args, &given, kOptions, refuseUnknown);
  fuse_opt_free_args(&args);
  // Must come before the strings in `given` are freed, since applyGiven still reads them.
  Status status =
      parsed == 0 ? applyGiven(given, o) : Status::Invalid("mount: unknown option -o " + unknown);
  // The parser copied the values it found.
  for (char* value : {given.cacheTimeout, given.filesAhead, given.uid, given.gid}) free(value);
  return status;
}

Status setMountOperands(const std::string& remoteDir, const std::string& mountpoint,
                        MountCommand& command) {
  if (remoteDir.empty() || remoteDir[0] != '/') {
    return Status::Invalid("mount: REMOTE_DIR must be an absolute path, not '" + remoteDir + "'");
  }
  command.remoteDir = remoteDir;
  // Stopping at one character keeps the root: "/srv//" becomes "/srv", and "///" becomes "/".
  while (command.remoteDir.size() > 1 && command.remoteDir.back() == '/') {
    command.remoteDir.pop_back();
  }
  command.mountpoint = mountpoint;
  return Status::Ok();
}

}  // namespace peekfs::mount
