// The commands of the command line, each defined once, as one row of the
// command table (commands.cc). Parsing, dispatch, `peekfs help`,
// `peekfs help COMMAND`, `peekfs COMMAND --help` and the usage errors all
// read that row.
//
// To add a command:
//   1. Write `int runNAME(Context&)` in a file of its own, client/cli/NAME.cc,
//      and declare it below. It reads its flags with ctx.options.flags and
//      its operands from ctx.options.args; it prints through ctx.out (names
//      through Output::name, so that a terminal gets them escaped) and
//      reports failures with ctx.fail.
//   2. Add one row to kCommands in commands.cc: name, operands, summary,
//      help text, flags, operand counts and the run function.
// Nothing else changes: the parser checks the flags and the operand count
// against the row before any helper is started, and the help is generated.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

#include "client/cli/options.h"
#include "client/cli/output.h"
#include "client/lib/client.h"

namespace peekfs::cli {

struct Context {
  client::Client& client;
  Output& out;
  const Options& options;
  std::atomic<int> status = 0;  // the exit status so far; set from any thread

  // Reports `error` about `what` (unless it is the failure of standard
  // output, which the caller reports once) and marks the command failed.
  // True when the command cannot go on: the connection or the output failed.
  bool fail(std::string_view what, const client::Error& error);
};

// One option of a command. Every flag has a long name, which is also the key
// under which Flags holds it; the one-letter short name is optional.
struct Flag {
  char shortName = '\0';            // '\0': none. Short switches combine: -la
  std::string_view longName = {};   // "long" for --long
  std::string_view valueName = {};  // empty: a switch; else it takes a value shown as this
  std::string_view help = {};       // one line
  // The value is optional and comes only as --long=VALUE (ls --color[=WHEN]).
  bool optionalValue = false;
};

inline constexpr size_t kAnyNumber = std::numeric_limits<size_t>::max();

// What the operands of a command are, for completion.
enum class OperandKind : uint8_t {
  kNone,
  kRemote,              // remote paths
  kRemoteThenLocal,     // a remote path, then local files (get)
  kRemoteThenLocalDir,  // a remote path, then a local directory (mount)
  kLocal,               // local files (batch)
  kCommand,             // a command's name (help)
  kShell,               // a shell's name (completion)
};

struct Command {
  std::string_view name = {};
  std::string_view operands = {};  // as the synopsis shows them: "PATH...", "REMOTE LOCAL"
  std::string_view summary = {};   // one line for `peekfs help`
  std::string_view details = {};   // the body of `peekfs help NAME`, lines ending in '\n'
  std::span<const Flag> flags = {};
  size_t minOperands = 0;
  size_t maxOperands = kAnyNumber;
  // Runs against an open session with the helper...
  int (*run)(Context&) = nullptr;
  // ...or, for commands that need no helper, on the parsed options alone.
  int (*runLocal)(const Options&) = nullptr;
  // Checks the flag values and operands before any helper is started; a
  // failure is a usage error. May be null.
  Status (*check)(const Options&) = nullptr;
  // Long options also take one dash ("-name GLOB"), as find spells them;
  // short switches then cannot be combined.
  bool singleDashLong = false;
  // The words are operands and an expression that `check` and `run` read
  // themselves (find); the flags then list the expression's primaries, each
  // with the value it takes, for the parser, the help and the completion.
  bool expression = false;
  OperandKind operandKind = OperandKind::kRemote;
};

// Every command, in the order `peekfs help` lists them.
std::span<const Command> commandTable();
// The row named `name`, or nullptr.
const Command* findCommand(std::string_view name);

int runPing(Context& ctx);
int runStat(Context& ctx);
int runLs(Context& ctx);
int runCat(Context& ctx);
int runHead(Context& ctx);
int runTail(Context& ctx);
int runGet(Context& ctx);
int runTree(Context& ctx);
int runFind(Context& ctx);
int runDu(Context& ctx);
int runBatch(Context& ctx);
int runHelp(const Options& options);
int runCompletion(const Options& options);
int runMount(const Options& options);

Status checkFind(const Options& options);
Status checkDu(const Options& options);
Status checkTree(const Options& options);
Status checkLs(const Options& options);
Status checkCat(const Options& options);
Status checkBatch(const Options& options);
Status checkHead(const Options& options);
Status checkTail(const Options& options);
// The remote sources of get are absolute; its local destination need not be.
Status checkGet(const Options& options);
// Fails unless every operand is an absolute path: the helper resolves no
// working directory, so a relative path has no meaning on the remote side.
Status checkAbsolutePaths(const Options& options);

}  // namespace peekfs::cli
