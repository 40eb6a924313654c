#include "client/cli/options.h"

#include <cmath>
#include <cstdlib>
#include <span>
#include <string_view>

#include "client/lib/client.h"

namespace peekfs::cli {
namespace {

constexpr std::string_view kCommands[] = {"ping", "stat", "ls", "cat", "get", "tree"};

bool isCommand(std::string_view word) {
  for (std::string_view c : kCommands) {
    if (c == word) return true;
  }
  return false;
}

Result<std::chrono::milliseconds> parseTimeout(const std::string& text) {
  char* end = nullptr;
  double seconds = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > 1e9) {
    return Status::Invalid("--timeout wants a positive number of seconds, not '" + text + "'");
  }
  return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(seconds * 1000)));
}

// Splits "--name=value" into name and value; a bare "--name" takes the next word.
class OptionReader {
 public:
  explicit OptionReader(std::span<const char* const> words) : words_(words) {}

  bool done() const { return next_ >= words_.size(); }
  std::string_view peek() const { return words_[next_]; }
  std::string_view take() { return words_[next_++]; }

  // The value of the option `name` that was just taken as `word`.
  Result<std::string> value(std::string_view name, std::string_view word) {
    if (word.size() > name.size()) return std::string(word.substr(name.size() + 1));
    if (done()) return Status::Invalid("option " + std::string(name) + " needs a value");
    return std::string(take());
  }

 private:
  std::span<const char* const> words_;
  size_t next_ = 0;
};

bool matches(std::string_view word, std::string_view name) {
  return word == name || (word.size() > name.size() && word.substr(0, name.size()) == name &&
                          word[name.size()] == '=');
}

// Applies one global option; false when `word` is not one.
Result<bool> applyOption(OptionReader& in, std::string_view word, Options& options) {
  if (word == "--help" || word == "-h") return options.help = true;
  if (word == "--version") return options.version = true;
  struct Named {
    std::string_view name;
    std::string* target;
  };
  Named strings[] = {{"--via", nullptr},
                     {"--node", &options.route.Node},
                     {"--env", &options.route.Environment},
                     {"--container", &options.route.Container}};
  for (const Named& n : strings) {
    if (!matches(word, n.name)) continue;
    Result<std::string> v = in.value(n.name, word);
    if (!v.ok()) return std::move(v).status();
    if (n.target != nullptr) {
      *n.target = std::move(*v);
    } else {
      options.via = std::move(*v);
    }
    return true;
  }
  if (matches(word, "--timeout")) {
    Result<std::string> v = in.value("--timeout", word);
    if (!v.ok()) return std::move(v).status();
    Result<std::chrono::milliseconds> t = parseTimeout(*v);
    if (!t.ok()) return std::move(t).status();
    options.timeout = *t;
    return true;
  }
  return false;
}

// Moves the command's own options into `options` and checks the operands.
Status readOperands(OptionReader& in, Options& options) {
  bool optionsEnded = false;
  while (!in.done()) {
    std::string_view word = in.take();
    if (!optionsEnded && word == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && options.command == "ls" && word == "-l") {
      options.longListing = true;
    } else if (!optionsEnded && word.size() > 1 && word[0] == '-') {
      return Status::Invalid(options.command + ": unknown option '" + std::string(word) + "'");
    } else {
      options.args.emplace_back(word);
    }
  }
  size_t n = options.args.size();
  const std::string& c = options.command;
  if (c == "ping" && n != 0) return Status::Invalid("ping takes no operands");
  if ((c == "stat" || c == "ls" || c == "cat") && n == 0) {
    return Status::Invalid(c + " needs at least one PATH");
  }
  if (c == "get" && n != 2) return Status::Invalid("get needs REMOTE and LOCAL");
  if (c == "tree" && n != 1) return Status::Invalid("tree needs exactly one PATH");
  return Status::Ok();
}

}  // namespace

Result<Options> parseCommandLine(int argc, const char* const* argv) {
  Options options;
  options.route = client::defaultRoute();
  OptionReader in(std::span(argv, static_cast<size_t>(argc)).subspan(argc > 0 ? 1 : 0));
  while (!in.done() && in.peek().starts_with("-")) {
    std::string_view word = in.take();
    if (word == "--") break;
    Result<bool> applied = applyOption(in, word, options);
    if (!applied.ok()) return std::move(applied).status();
    if (!*applied) return Status::Invalid("unknown option '" + std::string(word) + "'");
  }
  if (options.help || options.version) return options;
  if (in.done()) return Status::Invalid("no command given");
  options.command = in.take();
  if (!isCommand(options.command)) {
    return Status::Invalid("unknown command '" + options.command + "'");
  }
  if (Status s = readOperands(in, options); !s.ok()) return s;
  return options;
}

}  // namespace peekfs::cli
