// The command line: global options, the command, its flags and operands.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "protocol/messages.h"

namespace peekfs::cli {

struct Command;

// The flags given to a command, by long name, in the order given.
class Flags {
 public:
  // True when the flag was given (a switch, or a flag with any value).
  bool has(std::string_view longName) const;
  // The last value given for the flag, or nullptr.
  const std::string* value(std::string_view longName) const;
  // Every value given for the flag, in order.
  std::vector<std::string> values(std::string_view longName) const;

  // Of the flags named, the one given last, or "" when none was.
  std::string_view lastOf(std::initializer_list<std::string_view> longNames) const;

  void add(std::string_view longName, std::optional<std::string> value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> given_;
};

// Where the helper runs, when a preset builds the command that reaches it.
struct Target {
  enum class Kind : uint8_t { kLocal, kDocker, kKubectl, kSsh };
  Kind kind = Kind::kLocal;
  std::string name;                          // the container, pod or host
  std::optional<std::string> kubeNamespace;  // --namespace
  std::optional<std::string> kubeContainer;  // --kube-container
  // --sidecar: read the container from a throw-away container beside it.
  bool sidecar = false;
  std::optional<std::string> sidecarImage;  // --sidecar-image
  std::vector<std::string> sshOptions;      // --ssh-option, in order
};

struct Options {
  std::optional<std::string> via;         // a shell command that reaches the helper
  Target target;                          // --docker, --kubectl, --ssh
  std::optional<std::string> helperPath;  // where the helper is on the target
  bool upload = false;                    // copy the local helper to the target first
  routeRequest route;
  std::chrono::milliseconds timeout{30000};
  bool help = false;     // --help before any command
  bool version = false;  // --version
  // The command's row; nullptr with help or version, or when none was named.
  const Command* command = nullptr;
  bool commandHelp = false;       // COMMAND --help
  Flags flags;                    // the command's own flags
  std::vector<std::string> args;  // the command's operands
};

// The options that come before the command, for completion; `takesValue`
// when the next word (or "=VALUE") is its value. The parser and the help
// text are compared with this list by a test.
struct GlobalOption {
  std::string_view name;
  bool takesValue = false;
};
std::span<const GlobalOption> globalOptions();

// Fills `options` from argv and checks it against the command table. Fails
// with an Invalid status whose message explains the usage error: an unknown
// option or command, a missing value, or operands that the command cannot
// take; options.command names the command when one was recognised. Global
// options come before the command; the command's flags and operands may mix;
// `--` ends the options; "-" is an operand.
Status parseCommandLine(int argc, const char* const* argv, Options& options);
// Reads `words`, the words after the command, as the flags and operands of
// `command` into options.flags, options.args and options.commandHelp.
Status parseCommandWords(const Command& command, const std::vector<std::string>& words,
                         Options& options);

}  // namespace peekfs::cli
