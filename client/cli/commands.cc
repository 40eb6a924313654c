#include "client/cli/commands.h"

namespace peekfs::cli {
namespace {

constexpr Flag kLsFlags[] = {
    {'l', "long", "", "show the mode string, size and modification time"},
    {'0', "null", "", "end each line with NUL instead of newline (for names with newlines)"},
};

constexpr Flag kFindFlags[] = {
    {'\0', "name", "GLOB", "the name matches the shell pattern GLOB"},
    {'\0', "iname", "GLOB", "like -name, ignoring case"},
    {'\0', "type", "f|d|l|o", "file, directory, symbolic link, other (device, pipe, socket)"},
    {'\0', "size", "[+-]N[ckMG]", "size in units rounded up (default unit 512 bytes)"},
    {'\0', "mtime", "[+-]DAYS", "modified DAYS days ago (whole days; +: more, -: fewer)"},
    {'\0', "newer-than", "TIME", "modified after TIME: YYYY-MM-DD[ HH:MM[:SS]] or @SECONDS"},
    {'\0', "maxdepth", "N", "descend at most N levels below the operands"},
    {'\0', "print0", "", "end each path with NUL instead of newline"},
    {'\0', "json", "", "one JSON object per path (JSON Lines)"},
};

constexpr Flag kDuFlags[] = {
    {'s', "summarize", "", "show only a total for each operand"},
    {'h', "human-readable", "", "sizes like 1.5K, 27M, 3.0G"},
    {'d', "max-depth", "N", "show directories at most N levels below the operands"},
    {'b', "bytes", "", "sizes in bytes instead of KiB"},
    {'\0', "apparent-size", "", "accepted for habit: sizes are always apparent sizes"},
    {'\0', "json", "", "one JSON object per directory (JSON Lines), with total_size"},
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
    {.name = "find",
     .operands = "[PATH...]",
     .summary = "search for paths by name, type, size or age",
     .details = "Prints every path under each PATH (default /) that passes all the tests\n"
                "given, the PATH itself included. Tests take one dash, as in find(1):\n"
                "  peekfs find /etc -name '*.conf' -type f -size +4k\n"
                "Directories are listed level by level, many per request, so paths come\n"
                "breadth first: a directory's entries in byte order, then those of its\n"
                "subdirectories. Symbolic links are never followed. -size and -mtime round\n"
                "as find(1) does: -size -1M matches only empty files.\n",
     .flags = kFindFlags,
     .run = runFind,
     .check = checkFind,
     .singleDashLong = true},
    {.name = "du",
     .operands = "[PATH...]",
     .summary = "add up the bytes under directories",
     .details = "Shows the bytes under each directory of each PATH (default /), in KiB\n"
                "rounded up, each directory after the ones it holds. The helper reports\n"
                "no disk blocks, so these are apparent sizes, as du --apparent-size gives\n"
                "them; a file with several hard links counts once per name. A PATH that\n"
                "is not a directory shows its own size. Symbolic links are not followed.\n",
     .flags = kDuFlags,
     .run = runDu,
     .check = checkDu},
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
