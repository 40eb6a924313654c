/*
 * Defines each command as one constant row that ties its help text, flags and operand limits to
 * the functions that check and run it. The flag arrays come before the rows because a row holds
 * only a span over its array. No command is run or checked here: the table stores function
 * addresses, and callers get one row from findCommand or walk all of them through commandTable.
 * The completion code walks the same rows to write shell scripts, manual text and a Markdown
 * table, so an edit to a name, flag or help string changes those outputs too.
 */
#include "client/cli/commands.h"

namespace peekfs::cli {
namespace {

// Fields are positional: short name, long name, value name, help, optionalValue. An empty value
// name makes a switch, so swapping the third and fourth fields would turn a switch into a flag
// that takes a value. The long name is a lookup key: checkLs asks for "color", so a rename has to
// be made there too. '1' and '0' are typed characters, unlike '\0'. The final true on color keeps
// it out of the valued words in flagWords, so for "ls --color /srv" the bash completion counts
// /srv as an operand instead of skipping it.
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
    {'\0', "color", "WHEN", "colour names by kind (LS_COLORS): always, auto (a terminal), never",
     true},
    {'\0', "json", "", "one JSON object per entry (JSON Lines)"},
};

// An array even for one flag, because Command::flags is a span. Having no short name, it adds just
// "--json" to the completion words, and flagWords appends "--help", so stat offers "--json
// --help".
constexpr Flag kJsonFlag[] = {
    {'\0', "json", "", "one JSON object per path (JSON Lines)"},
};

// Short letters have meaning only within their own row: -d is a switch here and in ls but takes a
// number in du. DEPTH marks -L as valued, so in "tree -L 2 /srv" the bash completion steps over
// the 2 together with its flag.
constexpr Flag kTreeFlags[] = {
    {'a', "all", "", "show names that start with '.' too"},
    {'L', "level", "DEPTH", "descend at most DEPTH levels"},
    {'d', "dirs-only", "", "show directories only"},
    {'s', "size", "", "show each entry's size in bytes"},
    {'h', "human-readable", "", "show sizes like 4.0K, 1.5M"},
    {'\0', "json", "", "one JSON object per entry (JSON Lines), depth first"},
};

// Both flags have a value name and no short name, so flagWords gives "--offset --length " for the
// valued list. Right after either word the bash completion offers nothing, since a byte count is
// expected there and not a remote path.
constexpr Flag kCatFlags[] = {
    {'\0', "offset", "BYTES", "start BYTES into each file (suffixes K, M, G, kB, MB, ...)"},
    {'\0', "length", "BYTES", "write at most BYTES of each file"},
};

// The brackets in the value name are display text: flagSpelling turns the first entry into "-n,
// --lines [-]N" for the manual. What matters to the bash completion is that the name is not empty.
// In "head -n -5 /log" it finds -n among the valued words and skips -5 with it, so the count is
// never taken for another flag.
constexpr Flag kHeadFlags[] = {
    {'n', "lines", "[-]N", "the first N lines (default 10); -N: all but the last N"},
    {'c', "bytes", "[-]N", "the first N bytes; -N: all but the last N"},
    {'q', "quiet", "", "never write a '==> PATH <==' heading"},
    {'v', "verbose", "", "always write the heading"},
};

// The signs differ from head: there a minus counts from the far end, here a plus gives a starting
// position. The single quotes around the heading in the help text are escaped by fishCompletion,
// which puts the help inside a single-quoted string; without that the quote would end the
// description early.
constexpr Flag kTailFlags[] = {
    {'n', "lines", "[+]N", "the last N lines (default 10); +N: from line N on"},
    {'c', "bytes", "[+]N", "the last N bytes; +N: from byte N on"},
    {'f', "follow", "", "then wait for more, polling the size; report truncation and replacement"},
    {'s', "sleep-interval", "SECONDS", "with -f, poll every SECONDS (default 1)"},
    {'q', "quiet", "", "never write a '==> PATH <==' heading"},
    {'v', "verbose", "", "always write the heading"},
};

// These are switches without exception, and the bash completion relies on it to tell sources from
// the destination. In "get -r /srv/a " it passes over -r, counts /srv/a as operand 1 and therefore
// completes a local path next. A new flag that takes a value needs its value name filled in, or
// that value would be counted as the remote operand.
constexpr Flag kGetFlags[] = {
    {'r', "recursive", "", "copy directories and everything in them"},
    {'p', "preserve", "", "keep modification times and permission bits"},
    {'n', "no-clobber", "", "never overwrite an existing file"},
    {'L', "dereference", "", "follow symbolic links: copy what they point to, not the links"},
    {'q', "quiet", "", "no progress and no summary"},
};

// find's primaries, in the order its help lists them; find_expr.cc builds
// each. Operators: ( ) ! -not -a -and -o -or and ','.
constexpr Flag kFindFlags[] = {
    {'\0', "name", "GLOB", "the name matches the shell pattern GLOB"},
    {'\0', "iname", "GLOB", "like -name, ignoring case"},
    {'\0', "path", "GLOB", "the whole path matches GLOB ('*' matches '/' too)"},
    {'\0', "ipath", "GLOB", "like -path, ignoring case"},
    {'\0', "wholename", "GLOB", "the same as -path"},
    {'\0', "iwholename", "GLOB", "the same as -ipath"},
    {'\0', "regex", "RE", "the whole path matches RE (see -regextype)"},
    {'\0', "iregex", "RE", "like -regex, ignoring case"},
    {'\0', "type", "f|d|l|b|c|p|s|o", "of this kind (o: any but f, d, l); several: f,l"},
    {'\0', "size", "[+-]N[cwbkMG]", "size in units rounded up (default unit 512 bytes)"},
    {'\0', "empty", "", "an empty file or a directory with no entries"},
    {'\0', "mtime", "[+-]N", "modified N days ago (whole days; +: more, -: fewer)"},
    {'\0', "mmin", "[+-]N", "modified N minutes ago"},
    {'\0', "newer", "FILE", "modified after the remote FILE"},
    {'\0', "newermt", "TIME", "modified after TIME: YYYY-MM-DD[ HH:MM[:SS]] or @SECONDS"},
    {'\0', "newer-than", "TIME", "the same as -newermt"},
    {'\0', "perm", "[-/]MODE", "mode bits exactly MODE, all of (-) or any of (/); octal or u+w"},
    {'\0', "true", "", "always true"},
    {'\0', "false", "", "always false"},
    {'\0', "user", "UID",
     "owned by the user id UID: ids, not names (needs owners from the helper)"},
    {'\0', "group", "GID", "of the group id GID: ids, not names (needs owners from the helper)"},
    {'\0', "uid", "[+-]N", "owned by user id N (needs owners from the helper)"},
    {'\0', "gid", "[+-]N", "of group id N (needs owners from the helper)"},
    {'\0', "links", "[+-]N", "with N hard links (needs link counts from the helper)"},
    {'\0', "inum", "[+-]N", "with inode number N (needs inodes from the helper)"},
    {'\0', "lname", "GLOB", "a link whose target matches GLOB (needs targets from the helper)"},
    {'\0', "ilname", "GLOB", "like -lname, ignoring case"},
    {'\0', "maxdepth", "N", "descend at most N levels below the operands"},
    {'\0', "mindepth", "N", "judge nothing less than N levels below the operands"},
    {'\0', "depth", "", "judge a directory after its contents"},
    {'\0', "xdev", "", "descend into no directory on another file system"},
    {'\0', "mount", "", "the same as -xdev"},
    {'\0', "regextype", "TYPE", "emacs (default), posix-basic, posix-extended, posix-egrep"},
    {'\0', "prune", "", "do not descend into this directory"},
    {'\0', "quit", "", "stop at once"},
    {'\0', "print", "", "write the path and a newline (the default action)"},
    {'\0', "print0", "", "write the path and a NUL byte"},
    {'\0', "printf", "FORMAT", "write FORMAT: %p %f %h %P %H %s %d %m %M %y %t %T@ %TY ..."},
    {'\0', "ls", "",
     "write a line as find -ls does (owners as ids; blocks, and what the helper does not report: "
     "?)"},
    {'\0', "json", "", "write one JSON object per path (JSON Lines)"},
};

// The letter h stands for human-readable sizes, as in ls and tree, which is why flagWords offers
// help only in its long spelling. Only max-depth has a value name, so the valued words for du are
// "-d --max-depth ", and the 1 in "du -d 1 /srv" is skipped with its flag.
constexpr Flag kDuFlags[] = {
    {'s', "summarize", "", "show only a total for each operand"},
    {'h', "human-readable", "", "sizes like 1.5K, 27M, 3.0G"},
    {'d', "max-depth", "N", "show directories at most N levels below the operands"},
    {'b', "bytes", "", "sizes in bytes instead of KiB"},
    {'k', "kibibytes", "", "sizes in KiB, rounded up (the default)"},
    {'a', "all", "", "show files too, not only directories"},
    {'c', "total", "", "end with a grand total of the operands"},
    {'x', "one-file-system", "", "skip what lies on other file systems than the operand"},
    {'\0', "apparent-size", "", "accepted for habit: sizes are always apparent sizes"},
    {'\0', "json", "", "one JSON object per directory (JSON Lines), with total_size"},
};

// The letter k is free to differ from du's -k, because the flags are listed per row. As a switch
// it leaves the next word alone: in "batch -k FILE" the bash completion treats FILE as the local
// operand.
constexpr Flag kBatchFlags[] = {
    {'k', "keep-going", "", "run every line even after one failed"},
};

// OPTIONS is a single value as far as this table goes. The comma-separated settings are named only
// in the help text, so completion and the manual show "-o, --options OPTIONS" and cannot list the
// settings as flags of their own.
constexpr Flag kMountFlags[] = {
    {'f', "foreground", "", "stay in the foreground (and report there) until unmounted"},
    {'o', "options", "OPTIONS",
     "cache_timeout=SECONDS, uid=N, gid=N, no_list_ahead, files_ahead=N, ... (docs/mount.md)"},
};

// Designated initializers must follow the field order of Command, and fields left out take its
// defaults: no minimum, no maximum, remote operands. So ping has to state a maximum of 0 and
// kNone, while stat sets only a minimum of 1; mount sets both limits to 2. Each row fills either
// run or runLocal, and the other stays null, so a caller has to test which one is set. In details,
// a line with leading spaces becomes a bold, indented example in the manual, and other lines
// become running text; indenting a line therefore changes its layout.
constexpr Command kCommands[] = {
    {.name = "ping",
     .operands = "",
     .summary = "measure the round-trip time to the helper",
     .details = "Sends one PING and shows how long the answer took, and the window of\n"
                "requests the helper runs at once.\n",
     .maxOperands = 0,
     .run = runPing,
     .operandKind = OperandKind::kNone},
    {.name = "stat",
     .operands = "PATH...",
     .summary = "describe paths (a symbolic link itself, not its target)",
     .details = "Shows the type, size, mode and modification time of each PATH.\n",
     .flags = kJsonFlag,
     .minOperands = 1,
     .run = runStat},
    {.name = "ls",
     .operands = "[PATH...]",
     .summary = "list directories; -l adds mode, links, owner, group, size, time and link target",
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
     .summary = "write the contents of files (or a byte range of each) to standard output",
     .details = "Writes the bytes of each file to standard output, one after the other.\n"
                "With --offset and --length only that range of each file is read.\n",
     .flags = kCatFlags,
     .minOperands = 1,
     .run = runCat,
     .check = checkCat},
    {.name = "head",
     .operands = "PATH...",
     .summary = "write the first lines (or bytes) of files",
     .details = "Writes the first 10 lines of each file, as head(1) does; with several\n"
                "files each gets a '==> PATH <==' heading. Reads only about what it shows.\n",
     .flags = kHeadFlags,
     .minOperands = 1,
     .run = runHead,
     .check = checkHead},
    {.name = "tail",
     .operands = "PATH...",
     .summary = "write the last lines (or bytes) of files; -f follows them",
     .details = "Writes the last 10 lines of each file, as tail(1) does, reading backwards\n"
                "from the end, so a large file costs only what is shown. With -f it then\n"
                "polls each path's size and writes what was added, until interrupted; a\n"
                "file that shrank is reported as truncated and shown from its start, one\n"
                "that another file replaced is reported and followed anew.\n",
     .flags = kTailFlags,
     .minOperands = 1,
     .run = runTail,
     .check = checkTail},
    {.name = "get",
     .operands = "REMOTE... [LOCAL]",
     .summary = "copy remote files (-r: directories) to LOCAL, by default '.'",
     .details = "Copies each REMOTE to LOCAL, as cp and scp do. With several REMOTEs, LOCAL\n"
                "must be a directory; a directory LOCAL receives each file under its remote\n"
                "name; without LOCAL the files go to the current directory; '-' writes one\n"
                "file to standard output. A new file gets its name only once it has fully\n"
                "arrived; an existing regular file keeps its inode and mode, its bytes\n"
                "replaced once all have arrived; a device or pipe is written through; a\n"
                "symbolic link named as LOCAL is followed, none below it ever is. With -r,\n"
                "an operand ending in '.' or '..' is copied as its contents, as cp -r does;\n"
                "symbolic links are copied as links, as cp -a does (and so is a REMOTE that\n"
                "is a link), or skipped with a note where the helper cannot read their\n"
                "targets; -L follows every link and copies what it points to. Special\n"
                "files found inside are skipped with a note.\n",
     .flags = kGetFlags,
     .minOperands = 1,
     .run = runGet,
     .check = checkGet,
     .operandKind = OperandKind::kRemoteThenLocal},
    {.name = "tree",
     .operands = "[PATH...]",
     .summary = "show the directory tree under each PATH (symlinks not followed)",
     .details = "Draws the directory tree under each PATH (default /), names in byte order,\n"
                "and counts their directories and files as tree(1) does (\"1 directory,\n"
                "2 files\"). Names that start with '.' are shown only with -a. Symbolic\n"
                "links are shown, never followed.\n",
     .flags = kTreeFlags,
     .run = runTree,
     .check = checkTree},
    {.name = "find",
     .operands = "[PATH...] [EXPRESSION]",
     .summary = "search for paths by name, type, size, age, mode; -printf, -ls",
     .details = "Walks each PATH (default /) as find(1) does, depth first, each directory's\n"
                "entries in byte order, and applies EXPRESSION to every path, the PATH\n"
                "itself included. Without an action (-print, -print0, -printf, -ls,\n"
                "-json, -quit) the paths for which EXPRESSION is true are printed.\n"
                "Operators, tightest first: ( EXPR ), ! EXPR (-not), EXPR EXPR (-a,\n"
                "-and), EXPR -o EXPR (-or), EXPR , EXPR. Primaries take one dash:\n"
                "  peekfs find /etc -name '*.conf' -type f -size +4k\n"
                "  peekfs find /var \\( -name cache -o -name tmp \\) -prune -o -type f -print\n"
                "Symbolic links are never followed. Directories are listed ahead, many per\n"
                "request. -size and -mtime round as find(1) does: -size -1M matches only\n"
                "empty files.\n",
     .flags = kFindFlags,
     .run = runFind,
     .check = checkFind,
     .singleDashLong = true,
     .expression = true},
    {.name = "du",
     .operands = "[PATH...]",
     .summary = "add up the bytes under directories",
     .details = "Shows the bytes under each directory of each PATH (default /), in KiB\n"
                "rounded up, each directory after the ones it holds. The helper reports\n"
                "no disk blocks, so these are apparent sizes, as du --apparent-size gives\n"
                "them; a file with several hard links counts once per name. A PATH that\n"
                "is not a directory shows its own size. Symbolic links are not followed.\n"
                "-x needs a helper that reports device numbers.\n",
     .flags = kDuFlags,
     .run = runDu,
     .check = checkDu},
    {.name = "mount",
     .operands = "REMOTE_DIR MOUNTPOINT",
     .summary = "mount a remote directory read-only (FUSE) until unmounted",
     .details = "Shows REMOTE_DIR at MOUNTPOINT as a read-only file system, so that every\n"
                "local tool works on it. Unmount with 'fusermount3 -u MOUNTPOINT' (or\n"
                "SIGINT/SIGTERM to peekfs with -f); the helper ends with the mount. Symbolic\n"
                "links are followed as on a local file system where the helper reads link\n"
                "targets (an absolute target names a local file); against a helper that\n"
                "cannot, reading one fails with EOPNOTSUPP. See docs/mount.md for caching\n"
                "and its limits.\n",
     .flags = kMountFlags,
     .minOperands = 2,
     .maxOperands = 2,
     .runLocal = runMount,
     .operandKind = OperandKind::kRemoteThenLocalDir},
    {.name = "batch",
     .operands = "[FILE]",
     .summary = "run the commands in FILE (default: standard input) over one session",
     .details = "Reads one command per line from FILE, or standard input when FILE is\n"
                "missing or '-', and runs them in order over one session with the helper,\n"
                "as 'sftp -b' does. Words are split as a shell splits them (quotes and\n"
                "backslashes, no expansion); '#' starts a comment. Every line is checked\n"
                "before the first runs. After each command its exit status is reported\n"
                "on standard error. The batch stops at the first command that fails,\n"
                "unless -k is given or the line starts with '-' (\"-cat /maybe\"); its\n"
                "exit status is that of the first failure. 'mount' cannot run in a batch.\n",
     .flags = kBatchFlags,
     .maxOperands = 1,
     .run = runBatch,
     .check = checkBatch,
     .operandKind = OperandKind::kLocal},
    {.name = "completion",
     .operands = "SHELL",
     .summary = "write the completion script for bash, zsh or fish",
     .details = "Writes the completion script for SHELL (bash, zsh or fish), made from\n"
                "this command table. The package installs the bash one; for the others:\n"
                "  peekfs completion zsh > ~/.zfunc/_peekfs\n"
                "  peekfs completion fish > ~/.config/fish/completions/peekfs.fish\n",
     .minOperands = 1,
     .maxOperands = 1,
     .runLocal = runCompletion,
     .operandKind = OperandKind::kShell},
    {.name = "help",
     .operands = "[COMMAND]",
     .summary = "show the usage, or the options of COMMAND",
     .details = "Shows the usage of peekfs, or of COMMAND with its options.\n",
     .maxOperands = 1,
     .runLocal = runHelp,
     .operandKind = OperandKind::kCommand},
};

}  // namespace

// The span views static storage, so it, pointers to its rows and the string views inside them stay
// valid for the whole run. Callers see the rows in declaration order; commandNames, for instance,
// starts with "ping stat ls".
std::span<const Command> commandTable() {
  return kCommands;
}

// Matches the whole name, case included, with no abbreviations: "ls" finds its row, while "l",
// "LS" and an empty name give nullptr. The caller must test for that before using the row, and
// does not own what it gets.
const Command* findCommand(std::string_view name) {
  // The loop variable has to be a reference: the function returns its address, and a copy would be
  // gone once the loop ended.
  for (const Command& c : kCommands) {
    // The first match wins, so a second row with the same name could never be reached here,
    // although commandTable would still list it.
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace peekfs::cli
