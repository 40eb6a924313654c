// peekfs completion SHELL: the completion scripts, and the command tables of
// the manual and docs/cli.md, all written from the command table. The files
// in the tree (completion/peekfs.bash and the marked parts of man/peekfs.1 and
// docs/cli.md) are compared with this output by a test.
#include <unistd.h>

#include "client/cli/commands.h"
#include "client/cli/completion.h"
#include "client/cli/output.h"
#include "client/cli/usage.h"

namespace peekfs::cli {
namespace {

std::string dashes(const Command& c, const Flag& f) {
  return std::string(c.singleDashLong ? "-" : "--") + std::string(f.longName);
}

// Every spelling of the command's flags, and of those that take a value.
std::string flagWords(const Command& c, bool valuedOnly) {
  std::string out;
  for (const Flag& f : c.flags) {
    if (valuedOnly && (f.valueName.empty() || f.optionalValue)) continue;
    if (f.shortName != '\0') out += std::string("-") + f.shortName + " ";
    out += dashes(c, f) + " ";
  }
  if (!valuedOnly) out += "--help";
  return out;
}

std::string_view kindWord(OperandKind k) {
  switch (k) {
    case OperandKind::kNone:
      return "none";
    case OperandKind::kRemote:
      return "remote";
    case OperandKind::kRemoteThenLocal:
      return "remote-local";
    case OperandKind::kRemoteThenLocalDir:
      return "remote-localdir";
    case OperandKind::kLocal:
      return "local";
    case OperandKind::kCommand:
      return "command";
    case OperandKind::kShell:
      return "shell";
  }
  return "none";
}

std::string commandNames() {
  std::string out;
  for (const Command& c : commandTable()) {
    if (!out.empty()) out += ' ';
    out += c.name;
  }
  return out;
}

std::string globalWords(bool valuedOnly, std::string_view separator) {
  std::string out;
  for (const GlobalOption& g : globalOptions()) {
    if (valuedOnly && !g.takesValue) continue;
    if (!out.empty()) out += separator;
    out += g.name;
  }
  return out;
}

constexpr std::string_view kBashFunctions = R"BASH(
# The word as the shell will pass it: quotes and backslashes taken away
# (nothing is evaluated).
_peekfs_dequote() {
  local s=$1 out="" c q="" j
  for ((j = 0; j < ${#s}; j++)); do
    c=${s:j:1}
    if [[ -n $q ]]; then
      if [[ $c == "$q" ]]; then q=""
      elif [[ $q == '"' && $c == '\' ]]; then ((j++)); out+=${s:j:1}
      else out+=$c; fi
    elif [[ $c == "'" || $c == '"' ]]; then q=$c
    elif [[ $c == '\' ]]; then ((j++)); out+=${s:j:1}
    else out+=$c; fi
  done
  REPLY=$out
}

# Remote paths, asked of the helper one directory at a time with the options
# that reach it: directories end in '/', names are quoted for the shell, and
# names starting with '.' come only once a '.' is typed, as for local files.
_peekfs_remote_paths() {
  _peekfs_dequote "$1"; shift
  local cur=$REPLY
  if [[ $cur != /* ]]; then COMPREPLY=(/); compopt -o nospace 2>/dev/null; return; fi
  local dir=${cur%/*}/ base=${cur##*/} entry kind name quoted
  COMPREPLY=()
  while IFS= read -r -d '' entry; do
    kind=${entry:0:1} name=${entry:1}
    [[ $name == "$base"* ]] || continue
    [[ $name == .* && $base != .* ]] && continue
    printf -v quoted '%q' "$dir$name"
    if [[ $kind == d ]]; then COMPREPLY+=("$quoted/"); else COMPREPLY+=("$quoted "); fi
  done < <(command peekfs "$@" --timeout 3 find "$dir" -mindepth 1 -maxdepth 1 -printf '%y%f\0' 2>/dev/null)
  compopt -o nospace 2>/dev/null
}

_peekfs_local_paths() {
  if declare -F _filedir >/dev/null; then
    _filedir "$@"
  else
    compopt -o filenames 2>/dev/null
    if [[ $1 == -d ]]; then COMPREPLY=($(compgen -d -- "$cur")); else COMPREPLY=($(compgen -f -- "$cur")); fi
  fi
}
)BASH";

}  // namespace

std::string bashCompletion() {
  std::string s =
      "# bash completion for peekfs: commands, options and remote paths.\n"
      "# Written by 'peekfs completion bash' from the command table; do not edit.\n";
  s += kBashFunctions;
  s += "\n_peekfs() {\n"
       "  local cur prev words cword\n"
       "  if declare -F _init_completion >/dev/null; then\n"
       "    _init_completion -n =: || return\n"
       "  else\n"
       "    cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
       "    words=(\"${COMP_WORDS[@]}\") cword=$COMP_CWORD\n"
       "  fi\n"
       "  local commands=\"" +
       commandNames() +
       "\"\n"
       "  local globals=\"" +
       globalWords(false, " ") +
       "\"\n"
       "  local i at=0 route=()\n"
       "  for ((i = 1; i < cword; i++)); do\n"
       "    case ${words[i]} in\n"
       "      " +
       globalWords(true, "|") +
       ")\n"
       "        route+=(\"${words[i]}\" \"${words[i+1]}\"); ((i++)) ;;\n"
       "      --upload|--sidecar|--help|--version) ;;  # never start more than a helper\n"
       "      --*=*) route+=(\"${words[i]}\") ;;\n"
       "      -*) ;;\n"
       "      *) at=$i; break ;;\n"
       "    esac\n"
       "  done\n"
       "  if ((at == 0)); then\n"
       "    case $prev in\n"
       "      --via) COMPREPLY=($(compgen -c -- \"$cur\")); return ;;\n"
       "      " +
       globalWords(true, "|") +
       ") return ;;\n"
       "    esac\n"
       "    if [[ $cur == -* ]]; then COMPREPLY=($(compgen -W \"$globals\" -- \"$cur\"))\n"
       "    else COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\")); fi\n"
       "    return\n"
       "  fi\n"
       "  local command=${words[at]} opts=\"\" valued=\"\" kind=none\n"
       "  case $command in\n";
  for (const Command& c : commandTable()) {
    s += "    " + std::string(c.name) + ") opts=\"" + flagWords(c, false) + "\" valued=\" " +
         flagWords(c, true) + "\" kind=" + std::string(kindWord(c.operandKind)) + " ;;\n";
  }
  s += "  esac\n"
       "  local operand=0\n"
       "  for ((i = at + 1; i < cword; i++)); do\n"
       "    if [[ $valued == *\" ${words[i]} \"* ]]; then ((i++)); continue; fi\n"
       "    [[ ${words[i]} != -* || ${words[i]} == - ]] && ((operand++))\n"
       "  done\n"
       "  if [[ $valued == *\" $prev \"* ]]; then\n"
       "    [[ $prev == -newer ]] && _peekfs_remote_paths \"$cur\" \"${route[@]}\"\n"
       "    return\n"
       "  fi\n"
       "  if [[ $cur == --color=* ]]; then\n"
       "    COMPREPLY=($(compgen -P --color= -W \"always auto never\" -- \"${cur#--color=}\"))\n"
       "    return\n"
       "  fi\n"
       "  if [[ $cur == -* ]]; then COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\")); return; fi\n"
       "  case $kind in\n"
       "    remote) _peekfs_remote_paths \"$cur\" \"${route[@]}\" ;;\n"
       "    remote-local)\n"
       "      if ((operand == 0)); then _peekfs_remote_paths \"$cur\" \"${route[@]}\"\n"
       "      else _peekfs_local_paths; fi ;;\n"
       "    remote-localdir)\n"
       "      if ((operand == 0)); then _peekfs_remote_paths \"$cur\" \"${route[@]}\"\n"
       "      else _peekfs_local_paths -d; fi ;;\n"
       "    local) _peekfs_local_paths ;;\n"
       "    command) COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\")) ;;\n"
       "    shell) COMPREPLY=($(compgen -W \"bash zsh fish\" -- \"$cur\")) ;;\n"
       "  esac\n"
       "}\n"
       "complete -F _peekfs peekfs\n";
  return s;
}

std::string zshCompletion() {
  // zsh runs the bash function through its bash completion layer.
  return "#compdef peekfs\n"
         "# zsh completion for peekfs: the bash completion, through bashcompinit.\n"
         "autoload -U +X bashcompinit && bashcompinit\n" +
         bashCompletion();
}

std::string fishCompletion() {
  std::string s =
      "# fish completion for peekfs, written by 'peekfs completion fish' from the command "
      "table.\n"
      "complete -c peekfs -f\n"
      "function __peekfs_remote_paths\n"
      "    set -l cur (commandline -ct)\n"
      "    string match -q -- '/*' $cur; or begin; echo /; return; end\n"
      "    set -l dir (string replace -r '[^/]*$' '' -- $cur)\n"
      "    command peekfs --timeout 3 find $dir -mindepth 1 -maxdepth 1 -printf '%p%y\\n' "
      "2>/dev/null | string replace -r 'd$' / | string replace -r '[^/]$' ''\n"
      "end\n";
  for (const Command& c : commandTable()) {
    std::string cond = "'__fish_seen_subcommand_from " + std::string(c.name) + "'";
    s += "complete -c peekfs -n __fish_use_subcommand -a " + std::string(c.name) + " -d '" +
         std::string(c.summary) + "'\n";
    for (const Flag& f : c.flags) {
      std::string help(f.help);
      for (size_t p = 0; (p = help.find('\'', p)) != std::string::npos; p += 2)
        help.insert(p, "\\");
      s += "complete -c peekfs -n " + cond;
      if (f.shortName != '\0') s += std::string(" -s ") + f.shortName;
      s += (c.singleDashLong ? " -o " : " -l ") + std::string(f.longName);
      if (!f.valueName.empty() && !f.optionalValue) s += " -r";
      s += " -d '" + help + "'\n";
    }
    if (c.operandKind == OperandKind::kRemote || c.operandKind == OperandKind::kRemoteThenLocal ||
        c.operandKind == OperandKind::kRemoteThenLocalDir) {
      s += "complete -c peekfs -n " + cond + " -a '(__peekfs_remote_paths)'\n";
    }
  }
  return s;
}

namespace {

// Text for troff: backslashes and dashes escaped, no line starting with a dot.
std::string roff(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  if (out.starts_with('.') || out.starts_with('\'')) out.insert(0, "\\&");
  return out;
}

std::string flagSpelling(const Command& c, const Flag& f) {
  std::string s;
  if (f.shortName != '\0') s += std::string("-") + f.shortName + ", ";
  s += dashes(c, f);
  if (f.optionalValue) {
    s += "[=" + std::string(f.valueName) + "]";
  } else if (!f.valueName.empty()) {
    s += " " + std::string(f.valueName);
  }
  return s;
}

}  // namespace

std::string manCommands() {
  std::string s;
  for (const Command& c : commandTable()) {
    s += ".TP\n.B \"" + roff(synopsis(c)) + "\"\n";
    std::string_view d = c.details;
    while (!d.empty()) {
      std::string_view line = d.substr(0, d.find('\n'));
      d.remove_prefix(std::min(d.size(), line.size() + 1));
      std::string_view trimmed = line;
      while (trimmed.starts_with(' ')) trimmed.remove_prefix(1);
      if (trimmed.size() != line.size()) {  // an example: kept as it is
        s += ".RS\n.B \"" + roff(trimmed) + "\"\n.RE\n";
      } else {
        s += roff(line) + "\n";
      }
    }
    if (c.flags.empty()) continue;
    s += ".RS\n";
    for (const Flag& f : c.flags)
      s += ".TP\n.B \"" + roff(flagSpelling(c, f)) + "\"\n" + roff(f.help) + "\n";
    s += ".RE\n";
  }
  return s;
}

std::string markdownCommands() {
  std::string s = "| command | what it does | options |\n|---|---|---|\n";
  auto cell = [](std::string_view text) {
    std::string out;
    for (char c : text) out += c == '|' ? std::string("\\|") : std::string(1, c);
    return out;
  };
  for (const Command& c : commandTable()) {
    s += "| `" + cell(synopsis(c)) + "` | " + cell(c.summary) + " | ";
    bool first = true;
    for (const Flag& f : c.flags) {
      if (!first) s += ", ";
      first = false;
      s += "`" + cell(flagSpelling(c, f)) + "`";
    }
    s += " |\n";
  }
  return s;
}

int runCompletion(const Options& options) {
  const std::string& shell = options.args[0];
  std::string text;
  if (shell == "bash") {
    text = bashCompletion();
  } else if (shell == "zsh") {
    text = zshCompletion();
  } else if (shell == "fish") {
    text = fishCompletion();
  } else if (shell == "man") {
    text = manCommands();
  } else if (shell == "markdown") {
    text = markdownCommands();
  } else {
    reportMessage("completion: no completion for '" + shell + "': bash, zsh or fish");
    writeStderr(tryHelpText(options.command));
    return 2;
  }
  return printText(text);
}

}  // namespace peekfs::cli
