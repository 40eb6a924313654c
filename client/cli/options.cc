/*
 * Turns the argument words into an Options value. parseCommandLine resets the options, applies
 * words before the command through applyGlobal, lets finishTarget check the target and fill the
 * route, then looks up the command's row and hands the rest to CommandParser. One WordReader runs
 * through all these steps, so an option that takes the next word as its value moves the position
 * for everyone after it. Usage errors come back as Invalid statuses, and the first one ends the
 * parse.
 */
#include "client/cli/options.h"

#include <cmath>
#include <cstdlib>
#include <span>

#include "client/cli/commands.h"
#include "client/lib/client.h"

namespace peekfs::cli {
namespace {

Result<std::chrono::milliseconds> parseTimeout(const std::string& text) {
  char* end = nullptr;
  double seconds = std::strtod(text.c_str(), &end);
  // strtod leaves `end` at the terminator for an empty text too, so emptiness needs its own test.
  // The upper bound keeps the count of milliseconds at 1e12 or less, well inside int64_t.
  if (text.empty() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > 1e9) {
    return Status::Invalid("--timeout wants a positive number of seconds, not '" + text + "'");
  }
  // Rounding up keeps a tiny positive timeout from becoming zero: 0.0001 seconds is 0.1 ms and
  // gives 1 ms.
  return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(seconds * 1000)));
}

// A forward-only position in the words. peek() and take() do not check the end, so callers ask
// done() first. The views they return point into the caller's strings, which must outlive them.
class WordReader {
 public:
  explicit WordReader(std::span<const char* const> words) : words_(words) {}

  bool done() const { return next_ >= words_.size(); }
  std::string_view peek() const { return words_[next_]; }
  std::string_view take() { return words_[next_++]; }

 private:
  std::span<const char* const> words_;
  size_t next_ = 0;
};

// "--name=value" or "--name value": the value of the option `name` that was
// just taken as `word`.
Result<std::string> valueOf(WordReader& in, std::string_view name, std::string_view word) {
  // Relies on matches() having accepted the word, so a longer word has '=' right after the name.
  // "--via=x" is cut at 5 + 1 and gives "x"; "--via=" gives an empty value, which is not a missing
  // one.
  if (word.size() > name.size()) return std::string(word.substr(name.size() + 1));
  if (in.done()) return Status::Invalid("option " + std::string(name) + " needs a value");
  // The next word is taken whatever it looks like, even one that starts with a dash.
  return std::string(in.take());
}

// Requiring '=' after the name keeps options with a common beginning apart: "--ssh-option=-p2222"
// does not match "--ssh", because the character there is '-'.
bool matches(std::string_view word, std::string_view name) {
  return word == name ||
         (word.size() > name.size() && word.starts_with(name) && word[name.size()] == '=');
}

// The route members given explicitly; a target preset fills the others.
struct RouteGiven {
  // Optional, so that an empty value given explicitly ("--node=") still replaces the preset's.
  std::optional<std::string> node, environment, container;
};

// Applies one global option; false when `word` is not one.
Result<bool> applyGlobal(WordReader& in, std::string_view word, Options& options,
                         RouteGiven& given) {
  // Each assignment also yields the true that reports the word as applied. Switches are compared
  // whole, so "--upload=x" matches none of these and ends up as an unknown option.
  if (word == "--help" || word == "-h") return options.help = true;
  if (word == "--version") return options.version = true;
  if (word == "--upload") return options.upload = true;
  if (word == "--sidecar") return options.target.sidecar = true;
  if (matches(word, "--ssh-option")) {
    Result<std::string> v = valueOf(in, "--ssh-option", word);
    if (!v.ok()) return std::move(v).status();
    // A word that does not start with a dash would be read as the host.
    if (!v->starts_with("-")) {
      return Status::Invalid(
          "--ssh-option takes one ssh option with its value attached "
          "(-p2222, -i/path/key, -oServerAliveInterval=30), not '" +
          *v + "'");
    }
    options.target.sshOptions.push_back(std::move(*v));
    return true;
  }
  using Kind = Target::Kind;
  // One row per option that stores a string. The rows with a preset share presetName and also
  // choose the kind of target.
  struct Named {
    std::string_view name;
    std::optional<std::string>* target;
    std::optional<Kind> preset = std::nullopt;  // sets options.target
  };
  std::optional<std::string> presetName;
  Named strings[] = {{"--via", &options.via},
                     {"--node", &given.node},
                     {"--env", &given.environment},
                     {"--container", &given.container},
                     {"--helper-path", &options.helperPath},
                     {"--namespace", &options.target.kubeNamespace},
                     {"--kube-container", &options.target.kubeContainer},
                     {"--sidecar-image", &options.target.sidecarImage},
                     {"--docker", &presetName, Kind::kDocker},
                     {"--kubectl", &presetName, Kind::kKubectl},
                     {"--ssh", &presetName, Kind::kSsh}};
  for (const Named& n : strings) {
    if (!matches(word, n.name)) continue;
    Result<std::string> v = valueOf(in, n.name, word);
    if (!v.ok()) return std::move(v).status();
    // Names of targets, the helper's path and the sidecar's image may not be empty; the other
    // options accept an empty value as given.
    bool mustHaveValue =
        n.preset || n.target == &options.helperPath || n.target == &options.target.sidecarImage;
    if (mustHaveValue && v->empty())
      return Status::Invalid("option " + std::string(n.name) + " needs a value");
    *n.target = std::move(*v);
    if (n.preset) {
      // A kind other than kLocal means that a preset was already applied, so a second one is
      // refused even when it repeats the first. Other options in the table may be repeated, and
      // the last value stays.
      if (options.target.kind != Kind::kLocal) {
        return Status::Invalid("give only one of --docker, --kubectl and --ssh");
      }
      options.target.kind = *n.preset;
      options.target.name = *presetName;
    }
    return true;
  }
  if (matches(word, "--timeout")) {
    Result<std::string> v = valueOf(in, "--timeout", word);
    if (!v.ok()) return std::move(v).status();
    Result<std::chrono::milliseconds> t = parseTimeout(*v);
    if (!t.ok()) return std::move(t).status();
    options.timeout = *t;
    return true;
  }
  return false;
}

// Reads the flags and operands that follow the command.
class CommandParser {
 public:
  CommandParser(const Command& command, WordReader& in, Options& options)
      : command_(command), in_(in), options_(options) {}

  Status run() {
    bool optionsEnded = false;
    // A command with an expression gets its words untouched and in order, dashes and "--"
    // included; only the help words are picked out. This loop uses up the reader, so the next one
    // has nothing to do.
    while (command_.expression && !in_.done()) {
      std::string_view word = in_.take();
      if (word == "--help" || word == "-help") {
        options_.commandHelp = true;
      } else {
        options_.args.emplace_back(word);
      }
    }
    while (!in_.done()) {
      std::string_view word = in_.take();
      Status s = Status::Ok();
      // The order of these tests matters: after "--" everything is an operand, even "--help", and
      // "--" itself must be caught before the test for long flags, which it would also pass.
      if (optionsEnded || word == "-" || !word.starts_with("-")) {
        options_.args.emplace_back(word);
      } else if (word == "--") {
        optionsEnded = true;
      } else if (word == "--help" || (word == "-h" && !hasShortFlag('h'))) {
        options_.commandHelp = true;
      } else if (word.starts_with("--")) {
        s = longFlag(word.substr(2), word);
      } else if (command_.singleDashLong && word.size() > 2) {
        s = longFlag(word.substr(1), word);
      } else {
        s = shortFlags(word.substr(1));
      }
      if (!s.ok()) return s;
    }
    // Help wins over missing or surplus operands, so it can be asked for without any.
    if (options_.commandHelp) return Status::Ok();
    if (Status s = checkOperands(); !s.ok()) return s;
    if (command_.check == nullptr) return Status::Ok();
    // The command's own check runs last and can count on a number of operands within the row's
    // limits.
    if (Status s = command_.check(options_); !s.ok()) return error(s.message());
    return Status::Ok();
  }

 private:
  // A command may take -h for itself (ls -h, du -h); --help still works.
  bool hasShortFlag(char letter) const {
    for (const Flag& f : command_.flags) {
      if (f.shortName == letter) return true;
    }
    return false;
  }

  Status error(std::string text) const {
    return Status::Invalid(std::string(command_.name) + ": " + std::move(text));
  }

  // `body` is the word without its leading dashes: "name" or "name=value".
  Status longFlag(std::string_view body, std::string_view word) {
    // Without '=' find gives npos, and substr then takes the whole body as the name.
    std::string_view name = body.substr(0, body.find('='));
    for (const Flag& f : command_.flags) {
      if (f.longName != name) continue;
      // An optional value must be attached with '='. The following word is left alone and is read
      // as an operand or flag of its own.
      if (f.optionalValue) {
        std::optional<std::string> value;
        if (name.size() < body.size()) value = std::string(body.substr(name.size() + 1));
        options_.flags.add(f.longName, std::move(value));
        return Status::Ok();
      }
      if (f.valueName.empty()) {
        if (name.size() != body.size()) {
          return error("option '--" + std::string(name) + "' takes no value");
        }
        options_.flags.add(f.longName, std::nullopt);
        return Status::Ok();
      }
      return takeValue(f, name.size() < body.size() ? body.substr(name.size() + 1)
                                                    : std::optional<std::string_view>());
    }
    return error("unknown option '" + std::string(word) + "'");
  }

  // "-la", or "-dVALUE" / "-d VALUE" for a flag that takes a value.
  Status shortFlags(std::string_view letters) {
    // Switches are added one by one until a letter takes a value; that letter ends the bundle and
    // gets the rest. If l is a switch and d takes a value, "-ld5" gives l, then d with "5", while
    // "-ld 5" takes the next word. An '=' is not removed here: "-d=5" gives "=5".
    for (size_t i = 0; i < letters.size(); ++i) {
      const Flag* flag = nullptr;
      for (const Flag& f : command_.flags) {
        if (f.shortName != '\0' && f.shortName == letters[i]) flag = &f;
      }
      if (flag == nullptr) return error("unknown option '-" + std::string(1, letters[i]) + "'");
      if (flag->valueName.empty()) {
        // Stored under the long name, so lookups need not know which spelling was used.
        options_.flags.add(flag->longName, std::nullopt);
        continue;
      }
      std::string_view rest = letters.substr(i + 1);
      return takeValue(*flag, rest.empty() ? std::optional<std::string_view>() : rest);
    }
    return Status::Ok();
  }

  // No value in `inWord` means that nothing was attached; an empty view is a value, as in
  // "--name=". Only the former takes the next word, even if that starts with a dash.
  Status takeValue(const Flag& f, std::optional<std::string_view> inWord) {
    if (!inWord) {
      if (in_.done()) {
        return error("option '" + std::string(command_.singleDashLong ? "-" : "--") +
                     std::string(f.longName) + "' needs a value");
      }
      inWord = in_.take();
    }
    options_.flags.add(f.longName, std::string(*inWord));
    return Status::Ok();
  }

  Status checkOperands() const {
    size_t n = options_.args.size();
    if (n < command_.minOperands) {
      std::string want =
          command_.operands.empty() ? "" : " (" + std::string(command_.operands) + ")";
      return error("missing operand" + want);
    }
    if (n > command_.maxOperands) {
      // Names the first surplus operand: with a maximum of 1, "a b c" reports "b".
      return error("extra operand '" + options_.args[command_.maxOperands] + "'");
    }
    return Status::Ok();
  }

  const Command& command_;
  WordReader& in_;
  Options& options_;
};

// Checks that the transport options go together and fills the route from the
// target, leaving the members given explicitly as they are.
Status finishTarget(const RouteGiven& given, Options& options) {
  using Kind = Target::Kind;
  // All checks come before the route is changed, so a refused combination leaves it untouched.
  const Target& t = options.target;
  if (options.via && t.kind != Kind::kLocal) {
    return Status::Invalid("--via cannot go with --docker, --kubectl or --ssh");
  }
  if (options.via && options.helperPath) {
    return Status::Invalid("--helper-path cannot go with --via: the command names the helper");
  }
  if (options.upload && t.kind != Kind::kDocker && t.kind != Kind::kSsh) {
    return Status::Invalid("--upload needs --docker CONTAINER or --ssh HOST");
  }
  if (options.upload && options.helperPath) {
    return Status::Invalid(
        "--helper-path cannot go with --upload: the helper goes to a fresh folder");
  }
  if (t.sidecar && t.kind != Kind::kDocker && t.kind != Kind::kKubectl) {
    return Status::Invalid("--sidecar needs --docker CONTAINER or --kubectl POD");
  }
  if (t.sidecar && (options.upload || options.helperPath)) {
    return Status::Invalid(
        "--sidecar cannot go with --upload or --helper-path: the helper comes "
        "with the sidecar's image");
  }
  if (t.sidecarImage && !t.sidecar) return Status::Invalid("--sidecar-image needs --sidecar");
  if (t.sidecar && t.kind == Kind::kKubectl && !t.sidecarImage) {
    return Status::Invalid(
        "--kubectl POD --sidecar needs --sidecar-image IMAGE, an image of "
        "the helper that the cluster can pull (see docs/targets.md)");
  }
  if (!t.sshOptions.empty() && t.kind != Kind::kSsh) {
    return Status::Invalid("--ssh-option needs --ssh HOST");
  }
  if ((t.kubeNamespace || t.kubeContainer) && t.kind != Kind::kKubectl) {
    return Status::Invalid("--namespace and --kube-container need --kubectl POD");
  }
  // This also catches a forgotten name: in "--docker --upload" the second word was taken as the
  // container's name.
  if (t.kind != Kind::kLocal && t.name.starts_with('-')) {
    return Status::Invalid("'" + t.name + "' is not a container, pod or host name");
  }
  routeRequest& r = options.route;
  switch (t.kind) {
    case Kind::kLocal:
      break;
    case Kind::kDocker:
      r.Container = t.name;
      break;
    case Kind::kKubectl:
      // A pod's container defaults to the pod's own name and its namespace to "default":
      // "--kubectl web --namespace prod" gives Container "web" and Environment "prod".
      r.Container = t.kubeContainer.value_or(t.name);
      r.Environment = t.kubeNamespace.value_or("default");
      break;
    case Kind::kSsh:
      r.Node = t.name;
      break;
  }
  // Applied after the preset so that explicit members win, and for a local target too.
  if (given.node) r.Node = *given.node;
  if (given.environment) r.Environment = *given.environment;
  if (given.container) r.Container = *given.container;
  return Status::Ok();
}

// Kept by hand beside applyGlobal: an option added there needs a row here as well.
constexpr GlobalOption kGlobalOptions[] = {
    {"--via", true},        {"--docker", true},         {"--upload", false},
    {"--sidecar", false},   {"--sidecar-image", true},  {"--kubectl", true},
    {"--namespace", true},  {"--kube-container", true}, {"--ssh", true},
    {"--ssh-option", true}, {"--helper-path", true},    {"--node", true},
    {"--env", true},        {"--container", true},      {"--timeout", true},
    {"--help", false},      {"--version", false},
};

}  // namespace

std::span<const GlobalOption> globalOptions() {
  return kGlobalOptions;
}

Status parseCommandWords(const Command& command, const std::vector<std::string>& words,
                         Options& options) {
  // These pointers borrow from `words` for the length of this call; what the parser stores in
  // `options` is copied. Flags and operands are appended to those already there.
  std::vector<const char*> argv;
  argv.reserve(words.size());
  for (const std::string& w : words) argv.push_back(w.c_str());
  WordReader in(argv);
  return CommandParser(command, in, options).run();
}

bool Flags::has(std::string_view longName) const {
  for (const auto& [name, value] : given_) {
    if (name == longName) return true;
  }
  return false;
}

// Entries without a value are passed over, so a bare repeat does not hide an earlier value. The
// pointer leads into given_ and may dangle after the next add().
const std::string* Flags::value(std::string_view longName) const {
  const std::string* last = nullptr;
  for (const auto& [name, value] : given_) {
    if (name == longName && value) last = &*value;
  }
  return last;
}

std::vector<std::string> Flags::values(std::string_view longName) const {
  std::vector<std::string> out;
  for (const auto& [name, value] : given_) {
    if (name == longName && value) out.push_back(*value);
  }
  return out;
}

// The result is the caller's own view from `longNames`, not one into given_.
std::string_view Flags::lastOf(std::initializer_list<std::string_view> longNames) const {
  std::string_view last;
  for (const auto& given : given_) {
    for (std::string_view n : longNames) {
      if (given.first == n) last = n;
    }
  }
  return last;
}

void Flags::add(std::string_view longName, std::optional<std::string> value) {
  given_.emplace_back(std::string(longName), std::move(value));
}

Status parseCommandLine(int argc, const char* const* argv, Options& options) {
  options = Options();
  options.route = client::defaultRoute();
  // The program's name is skipped only if there is one, since subspan(1) of an empty span is
  // undefined.
  WordReader in(std::span(argv, static_cast<size_t>(argc)).subspan(argc > 0 ? 1 : 0));
  RouteGiven given;
  while (!in.done() && in.peek().starts_with("-")) {
    std::string_view word = in.take();
    if (word == "--") break;
    Result<bool> applied = applyGlobal(in, word, options, given);
    if (!applied.ok()) return std::move(applied).status();
    if (!*applied) return Status::Invalid("unknown option '" + std::string(word) + "'");
  }
  // Decided after all global options are read, so a bad one still fails beside --help, but before
  // the target is checked or a command required.
  if (options.help || options.version) return Status::Ok();
  if (Status s = finishTarget(given, options); !s.ok()) return s;
  if (in.done()) return Status::Invalid("no command given");
  std::string_view name = in.take();
  // Stored before the command's words are read, so that the caller can name the command when they
  // are refused.
  options.command = findCommand(name);
  if (options.command == nullptr) {
    return Status::Invalid("unknown command '" + std::string(name) + "'");
  }
  return CommandParser(*options.command, in, options).run();
}

}  // namespace peekfs::cli
