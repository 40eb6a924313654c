/*
 * Builds the command line's help, version and hint texts as strings and leaves printing to the
 * caller. The general help walks the command table, while the help of one command walks that
 * command's flags. Both put a synopsis or flag spelling on the left and its explanation on the
 * right through the same two-column row helper. The global options are the exception, a fixed text
 * appended as it stands.
 */
#include "client/cli/usage.h"

#include <algorithm>

#include "client/cli/commands.h"
#include "protocol/limits.h"

namespace peekfs::cli {
namespace {

// A zero-based offset that includes the two-space indent. The text of kGlobalOptions is aligned to
// the same column by hand, so a new value here means realigning it there.
constexpr size_t kColumn = 23;  // where the explanations start

constexpr std::string_view kGlobalOptions = R"(Options:
  --via 'COMMAND'      reach the helper through this shell command (/bin/sh -c);
                       default: peekfs-helper next to peekfs, else on PATH
  --docker CTR         the helper in a container: docker exec -i CTR HELPER
  --upload             with --docker or --ssh: copy the local helper to a fresh
                       folder there for this session; removed when it ends
  --sidecar            with --docker or --kubectl: serve the container from a
                       throw-away container beside it; nothing is written into it
  --sidecar-image IMG  with --sidecar: the image of the helper (--kubectl needs it)
  --kubectl POD        the helper in a pod: kubectl exec -i POD -- HELPER
  --namespace NS       with --kubectl: the pod's namespace
  --kube-container C   with --kubectl: the container in the pod
  --ssh HOST           the helper on another machine: ssh -T HOST HELPER
  --ssh-option OPT     with --ssh: one ssh option, its value attached (-p2222)
  --helper-path PATH   where the helper is on the target (default: peekfs-helper
                       on its PATH)
  --node N             route node (default "local")
  --env E              route environment (default "local")
  --container C        route container (default "local"); the target is "docker"
  --timeout SECONDS    give up when the helper does not answer in time (default 30)
  -h, --help           show this help
  --version            show the version

Examples:
  peekfs ls -l /etc
  peekfs --docker web --upload cat /etc/os-release
  peekfs --docker distroless-app --sidecar ls -l /
  peekfs --ssh host --helper-path /opt/peekfs-helper find /var/log -name '*.gz'
  peekfs --via 'docker exec -i web /usr/local/bin/peekfs-helper' --container web du -sh /srv

Run 'peekfs help COMMAND' for the options of a command.
Paths are absolute paths on the helper's side.
Exit status: 0 success, 1 an operation failed, 2 usage error.
)";

// "  left                 right\n", the right side starting at kColumn.
std::string row(std::string_view left, std::string_view right) {
  std::string line = "  ";
  line += left;
  line.append(line.size() + 1 < kColumn ? kColumn - line.size() : 1, ' ');
  line += right;
  line += '\n';
  return line;
}

std::string flagLeft(const Flag& f, bool singleDashLong) {
  std::string left;
  if (f.shortName != '\0') {
    left += '-';
    left += f.shortName;
    left += ", ";
  }
  left += singleDashLong ? "-" : "--";
  left += f.longName;
  // An optional value is shown attached, as in --name[=VALUE]; a required one follows a space.
  if (f.optionalValue) {
    left += "[=";
    left += f.valueName;
    left += ']';
  } else if (!f.valueName.empty()) {
    left += ' ';
    left += f.valueName;
  }
  return left;
}

}  // namespace

std::string synopsis(const Command& c) {
  std::string s(c.name);
  // An expression command gets no [OPTIONS] even when it has flags.
  if (!c.flags.empty() && !c.expression) s += " [OPTIONS]";
  if (!c.operands.empty()) {
    s += ' ';
    s += c.operands;
  }
  return s;
}

std::string helpText() {
  std::string text =
      "Usage: peekfs [OPTIONS] COMMAND [ARGS...]\n\n"
      "Read-only access to the files of a machine or container through peekfs-helper.\n\n"
      "Commands:\n";
  for (const Command& c : commandTable()) {
    std::string left = synopsis(c);
    // Indent, left part and one space must fit in 23, so 20 characters still share the line and 21
    // move the summary to the next.
    if (left.size() + 3 > kColumn) {
      text += row(left, "");
      // Takes off the newline so that the loop can reach the padding before it, which would
      // otherwise stay as trailing blanks.
      text.pop_back();
      while (!text.empty() && text.back() == ' ') text.pop_back();
      text += '\n';
      text += row("", c.summary);
    } else {
      text += row(left, c.summary);
    }
  }
  text += '\n';
  text += kGlobalOptions;
  return text;
}

std::string commandHelpText(const Command& c) {
  std::string text = "Usage: peekfs [OPTIONS] " + synopsis(c) + "\n\n";
  text += c.details;
  text += "\nOptions:\n";
  for (const Flag& f : c.flags) {
    std::string left = flagLeft(f, c.singleDashLong);
    if (left.size() + 3 > kColumn) {
      text += "  " + left + "\n" + row("", f.help);
    } else {
      text += row(left, f.help);
    }
  }
  // A command with its own -h keeps it, so only --help is offered for help there.
  bool ownH =
      std::any_of(c.flags.begin(), c.flags.end(), [](const Flag& f) { return f.shortName == 'h'; });
  text += row(ownH ? "--help" : "-h, --help", "show this help");
  text += "\nRun 'peekfs --help' for the options that reach the helper.\n";
  return text;
}

std::string versionText() {
  return "peekfs 0.1.0 (protocol " + std::to_string(protocolVersion) + ")\n";
}

std::string tryHelpText(const Command* command) {
  // Without a command to name, the hint leads to the general help.
  if (command == nullptr) return "Try 'peekfs --help' for more information.\n";
  return "Try 'peekfs " + std::string(command->name) + " --help' for more information.\n";
}

}  // namespace peekfs::cli
