#include "client/cli/usage.h"

namespace peekfs::cli {

std::string_view helpText() {
  return R"(Usage: peekfs [OPTIONS] COMMAND [ARGS...]

Read-only access to the files of a machine or container through peekfs-helper.

Commands:
  ping                 measure the round-trip time to the helper
  stat PATH...         describe paths (a symbolic link itself, not its target)
  ls [-l] PATH...      list directories; -l adds type and mode, size and time
  cat PATH...          write the contents of files to standard output
  get REMOTE LOCAL     copy a remote file to LOCAL (a file, or a directory to
                       copy into); written to a temporary file and renamed
  tree PATH            show the directory tree under PATH (symlinks not followed)

Options:
  --via 'COMMAND'      reach the helper through this shell command (/bin/sh -c);
                       default: peekfs-helper next to peekfs, else on PATH
  --node N             route node (default "local")
  --env E              route environment (default "local")
  --container C        route container (default "local"); the target is "docker"
  --timeout SECONDS    give up when the helper does not answer in time (default 30)
  -h, --help           show this help
  --version            show the version

Examples:
  peekfs ls -l /etc
  peekfs --via 'docker exec -i web /usr/local/bin/peekfs-helper' --container web cat /etc/os-release
  peekfs --via 'ssh host peekfs-helper' --node host get /var/log/syslog ./syslog

Paths are absolute paths on the helper's side.
Exit status: 0 success, 1 an operation failed, 2 usage error.
)";
}

std::string_view versionText() {
  return "peekfs 0.1.0 (protocol 1)\n";
}

}  // namespace peekfs::cli
