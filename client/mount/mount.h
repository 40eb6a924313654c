// `mount`: the remote tree as a read-only local file system, served by this
// process until it is unmounted.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "protocol/messages.h"

namespace peekfs::mount {

// What -f and -o set.
struct MountOptions {
  bool foreground = false;
  std::chrono::milliseconds cacheTimeout{1000};
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  bool allowOther = false;
  bool allowRoot = false;
  bool defaultPermissions = false;
  bool listAhead = true;
  size_t filesAhead = 8;  // small files kept fetched ahead (N to 2N); 0: none
  bool debug = false;     // libfuse traces every request on standard error
};

struct MountCommand {
  std::vector<std::string> helperArgv;  // starts the helper
  std::string helperShown;              // the helper command as the user gave it
  routeRequest route;
  std::chrono::milliseconds timeout{30000};
  MountOptions options;
  std::string remoteDir;
  std::string mountpoint;
  // What `mount` and `df` show as the source: where the helper runs and
  // REMOTE_DIR, as sshfs shows host:/path.
  std::string source = "peekfs";
};

// Applies one -o list ("cache_timeout=5,uid=1000") to `options`. An Invalid
// status explains a usage error.
Status applyMountOptions(std::string_view list, MountOptions& options);
// Checks and sets REMOTE_DIR (absolute; trailing slashes dropped) and MOUNTPOINT.
Status setMountOperands(const std::string& remoteDir, const std::string& mountpoint,
                        MountCommand& command);

// Starts the helper, mounts and serves until the file system is unmounted
// (fusermount3 -u, umount) or SIGINT, SIGTERM or SIGHUP arrives; then
// unmounts, ends the helper and gives the exit status: 0 after a clean end,
// 1 when the mount failed or the connection to the helper broke meanwhile.
// Without -f the mount is served in the background once it is in place;
// this process then returns 0 at once.
int runMount(const MountCommand& command);

}  // namespace peekfs::mount
