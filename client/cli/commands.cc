#include "client/cli/commands.h"

namespace peekfs::cli {
namespace {

constexpr Flag kLsFlags[] = {
    {'l', "long", "", "show the mode string, size and modification time"},
    {'a', "all", "", "show names that start with '.'"},
    {'A', "almost-all", "", "the same as -a (the helper never lists . and ..)"},
    {'d', "directory", "", "show directories themselves, not their contents"},
    {'R', "recursive", "", "list subdirectories too, each under its heading"},
    {'h', "human-readable", "", "with -l, sizes like 4.0K, 1.5M"},
    {'t', "time", "", "newest first"},
    {'S', "size", "", "largest first"},
    {'r', "reverse", "", "reverse the order"},
    {'1', "one", "", "one name per line, even on a terminal"},
    {'0', "null", "", "end each line with NUL instead of newline (for names with newlines)"},
    {'\0', "json", "", "one JSON object per entry (JSON Lines)"},
};

constexpr Flag kJsonFlag[] = {
    {'\0', "json", "", "one JSON object per path (JSON Lines)"},
};

constexpr Flag kTreeFlags[] = {
    {'L', "level", "DEPTH", "descend at most DEPTH levels"},
    {'d', "dirs-only", "", "show directories only"},
    {'s', "size", "", "show each entry's size in bytes"},
    {'h', "human-readable", "", "show sizes like 4.0K, 1.5M"},
    {'\0', "json", "", "one JSON object per entry (JSON Lines), depth first"},
};

constexpr Flag kGetFlags[] = {
    {'r', "recursive", "", "copy directories and everything in them"},
    {'p', "preserve", "", "keep modification times and permission bits"},
    {'n', "no-clobber", "", "never overwrite an existing file"},
    {'q', "quiet", "", "no progress and no summary"},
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
     "cache_timeout=SECONDS, uid=N, gid=N, no_list_ahead, files_ahead=N, ... (docs/mount.md)"},
};

constexpr Command kCommands[] = {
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
     .flags = kJsonFlag,
     .minOperands = 1,
     .run = runStat},
    {.name = "ls",
     .operands = "[PATH...]",
     .summary = "list directories; -l adds mode, size and time",
     .details = "Lists each directory PATH (default /), names in byte order; names that\n"
                "start with '.' only with -a. A PATH that is not a directory is shown as\n"
                "itself, before the directories; with several PATHs each directory gets\n"
                "a 'PATH:' heading. On a terminal the names fill columns; otherwise one\n"
                "per line. A link given as PATH is followed unless -l or -d is given.\n"
                "Paths are absolute on the remote side.\n",
     .flags = kLsFlags,
     .run = runLs,
     .check = checkLs},
    {.name = "cat",
     .operands = "PATH...",
     .summary = "write the contents of files to standard output",
     .details = "Writes the bytes of each file to standard output, one after the other.\n",
     .minOperands = 1,
     .run = runCat},
    {.name = "get",
     .operands = "REMOTE... [LOCAL]",
     .summary = "copy remote files (-r: directories) to LOCAL, by default '.'",
     .details = "Copies each REMOTE to LOCAL, as cp and scp do. With several REMOTEs, LOCAL\n"
                "must be a directory; a directory LOCAL receives each file under its remote\n"
                "name; without LOCAL the files go to the current directory; '-' writes one\n"
                "file to standard output. A new or regular destination is written to a\n"
                "temporary file and renamed into place once complete; a device or pipe is\n"
                "written through; a symbolic link is followed. With -r, symbolic links\n"
                "and special files found inside are skipped with a note.\n",
     .flags = kGetFlags,
     .minOperands = 1,
     .run = runGet,
     .check = checkGet},
    {.name = "tree",
     .operands = "PATH",
     .summary = "show the directory tree under PATH (symlinks not followed)",
     .details = "Draws the directory tree under PATH, names in byte order, and counts its\n"
                "directories and files as tree(1) does (\"1 directory, 2 files\").\n"
                "Symbolic links are shown, never followed.\n",
     .flags = kTreeFlags,
     .minOperands = 1,
     .maxOperands = 1,
     .run = runTree,
     .check = checkTree},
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

std::span<const Command> commandTable() {
  return kCommands;
}

const Command* findCommand(std::string_view name) {
  for (const Command& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace peekfs::cli
