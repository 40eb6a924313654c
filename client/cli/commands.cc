#include "client/cli/commands.h"

namespace peekfs::cli {
namespace {

constexpr Flag kLsFlags[] = {
    {'l', "long", "", "show the mode string, size and modification time"},
    {'0', "null", "", "end each line with NUL instead of newline (for names with newlines)"},
};

constexpr Flag kMountFlags[] = {
    {'f', "foreground", "", "stay in the foreground (and report there) until unmounted"},
    {'o', "options", "OPTIONS",
     "cache_timeout=SECONDS (default 1), uid=N, gid=N, no_list_ahead, ... (docs/mount.md)"},
};

constexpr CommandSpec kCommands[] = {
    {.name = "ping",
     .operands = "",
     .summary = "measure the round-trip time to the helper",
     .details = "Sends one PING and shows how long the answer took, and the window of\n"
                "requests the helper runs at once.\n",
     .maxOperands = 0,
     .run = runPing},
    {.name = "stat",
     .operands = "PATH...",
     .summary = "describe paths (a symbolic link itself, not its target)",
     .details = "Shows the type, size, mode and modification time of each PATH.\n",
     .minOperands = 1,
     .run = runStat},
    {.name = "ls",
     .operands = "PATH...",
     .summary = "list directories; -l adds mode, size and time",
     .details = "Lists each directory, one name per line, sorted by bytes. A PATH that is\n"
                "not a directory is shown as itself. With several PATHs each directory\n"
                "gets a 'PATH:' heading.\n",
     .flags = kLsFlags,
     .minOperands = 1,
     .run = runLs},
    {.name = "cat",
     .operands = "PATH...",
     .summary = "write the contents of files to standard output",
     .details = "Writes the bytes of each file to standard output, one after the other.\n",
     .minOperands = 1,
     .run = runCat},
    {.name = "get",
     .operands = "REMOTE LOCAL",
     .summary = "copy a remote file to LOCAL (a file, or a directory to copy into)",
     .details = "Copies the file REMOTE to LOCAL. A directory LOCAL receives the file\n"
                "under its remote name; '-' writes it to standard output. A new or\n"
                "regular destination is written to a temporary file and renamed into\n"
                "place once complete; a device or pipe is written through.\n",
     .minOperands = 2,
     .maxOperands = 2,
     .run = runGet},
    {.name = "tree",
     .operands = "PATH",
     .summary = "show the directory tree under PATH (symlinks not followed)",
     .details = "Draws the directory tree under PATH and counts its directories and files.\n"
                "Symbolic links are shown, never followed.\n",
     .minOperands = 1,
     .maxOperands = 1,
     .run = runTree},
    {.name = "mount",
     .operands = "REMOTE_DIR MOUNTPOINT",
     .summary = "mount a remote directory read-only (FUSE) until unmounted",
     .details = "Shows REMOTE_DIR at MOUNTPOINT as a read-only file system, so that every\n"
                "local tool works on it. Unmount with 'fusermount3 -u MOUNTPOINT' (or\n"
                "SIGINT/SIGTERM to peekfs with -f); the helper ends with the mount. Symbolic\n"
                "links cannot be followed: reading one fails with EOPNOTSUPP. See\n"
                "docs/mount.md for caching and its limits.\n",
     .flags = kMountFlags,
     .minOperands = 2,
     .maxOperands = 2,
     .runLocal = runMount},
    {.name = "help",
     .operands = "[COMMAND]",
     .summary = "show the usage, or the options of COMMAND",
     .details = "Shows the usage of peekfs, or of COMMAND with its options.\n",
     .maxOperands = 1,
     .runLocal = runHelp},
};

}  // namespace

std::span<const CommandSpec> commandTable() {
  return kCommands;
}

const CommandSpec* findCommand(std::string_view name) {
  for (const CommandSpec& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace peekfs::cli
