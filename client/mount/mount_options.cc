#include <cerrno>
#include <cmath>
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
  if (value.empty() || *end != '\0' || errno != 0 || v > 0xFFFFFFFEul || value[0] == '-') {
    return badValue(name, value, "a numeric id");
  }
  return static_cast<uint32_t>(v);
}

Status applyOption(std::string_view option, MountOptions& o) {
  size_t eq = option.find('=');
  std::string_view name = option.substr(0, eq);
  std::string value = eq == std::string_view::npos ? "" : std::string(option.substr(eq + 1));
  bool hasValue = eq != std::string_view::npos;
  struct Flag {
    std::string_view name;
    bool* target;
    bool value;
  };
  const Flag flags[] = {{"ro", nullptr, true},
                        {"allow_other", &o.allowOther, true},
                        {"allow_root", &o.allowRoot, true},
                        {"default_permissions", &o.defaultPermissions, true},
                        {"list_ahead", &o.listAhead, true},
                        {"no_list_ahead", &o.listAhead, false},
                        {"debug", &o.debug, true}};
  for (const Flag& f : flags) {
    if (name != f.name) continue;
    if (hasValue) return Status::Invalid("mount: -o " + std::string(name) + " takes no value");
    if (f.target != nullptr) *f.target = f.value;
    return Status::Ok();
  }
  if (name == "rw") return Status::Invalid("mount: the file system is read-only; -o rw is refused");
  if (name == "cache_timeout") {
    char* end = nullptr;
    double seconds = std::strtod(value.c_str(), &end);
    if (value.empty() || *end != '\0' || !std::isfinite(seconds) || seconds < 0 || seconds > 1e7) {
      return badValue(name, value, "a number of seconds");
    }
    o.cacheTimeout = std::chrono::milliseconds(static_cast<int64_t>(std::llround(seconds * 1000)));
    return Status::Ok();
  }
  if (name == "files_ahead") {
    char* end = nullptr;
    errno = 0;
    unsigned long n = std::strtoul(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || errno != 0 || value[0] == '-' || n > 64) {
      return badValue(name, value, "a number of files from 0 to 64");
    }
    o.filesAhead = n;
    return Status::Ok();
  }
  if (name == "uid" || name == "gid") {
    Result<uint32_t> id = parseId(name, value);
    if (!id.ok()) return std::move(id).status();
    (name == "uid" ? o.uid : o.gid) = *id;
    return Status::Ok();
  }
  return Status::Invalid("mount: unknown option -o " + std::string(option));
}

}  // namespace

Status applyMountOptions(std::string_view list, MountOptions& o) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view one = list.substr(0, comma);
    if (!one.empty()) {
      if (Status s = applyOption(one, o); !s.ok()) return s;
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return Status::Ok();
}

Status setMountOperands(const std::string& remoteDir, const std::string& mountpoint,
                        MountCommand& command) {
  if (remoteDir.empty() || remoteDir[0] != '/') {
    return Status::Invalid("mount: REMOTE_DIR must be an absolute path, not '" + remoteDir + "'");
  }
  command.remoteDir = remoteDir;
  while (command.remoteDir.size() > 1 && command.remoteDir.back() == '/') {
    command.remoteDir.pop_back();
  }
  command.mountpoint = mountpoint;
  return Status::Ok();
}

}  // namespace peekfs::mount
