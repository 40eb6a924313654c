// `peekfs mount`: the row's flags and operands handed to the FUSE mount
// (client/mount), which starts its own helper: without -f it must fork
// before any helper exists.
#include "client/cli/commands.h"
#include "client/cli/transport.h"
#include "client/cli/usage.h"

#ifdef PEEKFS_HAVE_MOUNT
#include "client/mount/mount.h"
#endif

namespace peekfs::cli {

#ifdef PEEKFS_HAVE_MOUNT

// The mount's source as the mount table shows it: where the helper runs, and
// the directory ("docker:web:/etc", "host:/srv" over ssh, "local:/").
// Control bytes become '?': the table is read by people and scripts.
std::string mountSource(const Options& options, const std::string& remoteDir) {
  std::string where;
  if (options.via) {
    where = "via";
  } else {
    switch (options.target.kind) {
      case Target::Kind::kLocal:
        where = "local";
        break;
      case Target::Kind::kDocker:
        where = "docker:" + options.target.name;
        break;
      case Target::Kind::kKubectl:
        where = "kubectl:" + options.target.name;
        break;
      case Target::Kind::kSsh:
        where = options.target.name;
        break;
    }
  }
  std::string source = where + ":" + remoteDir;
  for (char& c : source) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return source;
}

int runMount(const Options& options) {
  // The mount starts its helper itself, without what these prepare on the
  // target first (a copy of the helper, the sidecar's image).
  if (options.upload || options.target.sidecar) {
    reportMessage(
        "mount: --upload and --sidecar do not go with the mount; start the helper "
        "with --helper-path or --via");
    return 2;
  }
  mount::MountCommand command;
  command.route = options.route;
  command.timeout = options.timeout;
  command.options.foreground = options.flags.has("foreground");
  for (const std::string& list : options.flags.values("options")) {
    if (Status s = mount::applyMountOptions(list, command.options); !s.ok()) {
      reportMessage(s.message());
      return 2;
    }
  }
  if (Status s = mount::setMountOperands(options.args[0], options.args[1], command); !s.ok()) {
    reportMessage(s.message());
    return 2;
  }
  command.source = mountSource(options, command.remoteDir);
  command.helperArgv = helperCommand(options);
  command.helperShown = showCommand(command.helperArgv);
  return mount::runMount(command);
}

#else

int runMount(const Options&) {
  reportMessage("mount: this peekfs was built without libfuse3");
  return 1;
}

#endif

}  // namespace peekfs::cli
