/*
 * Chooses how the helper is reached and builds the command lines and names that the Reaches share.
 * reachFor() returns a Reach that keeps a reference to the options, so these must outlive it.
 * helperCommand() asks such a Reach for its argv without calling prepare() or started().
 */
#include "client/cli/transport.h"

#include <limits.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>

namespace peekfs::cli {
namespace {

constexpr const char* kHelperName = "peekfs-helper";

// The helper on this machine, or one that --via reaches.
class LocalReach : public Reach {
 public:
  explicit LocalReach(const Options& options) : options_(options) {}

  std::vector<std::string> command() const override {
    // The shell parses the user's line, so it may hold arguments and pipes; --helper-path has no
    // effect here.
    if (options_.via) return {"/bin/sh", "-c", *options_.via};
    return {options_.helperPath.value_or(localHelper())};
  }

  std::string hint() const override {
    if (options_.via) {
      return "the command given with --via must start a peekfs-helper with its standard input "
             "and output connected";
    }
    return "say where the helper is with --helper-path PATH, or reach one with --via COMMAND, "
           "--docker CONTAINER, --kubectl POD or --ssh HOST";
  }

 private:
  const Options& options_;
};

}  // namespace

std::optional<std::string> besideProgram(std::string_view name) {
  char self[PATH_MAX];
  // readlink() adds no terminator, so the string below is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return std::nullopt;
  std::string path(self, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  // The slash is kept: /opt/bin/peekfs and peekfs-helper give /opt/bin/peekfs-helper.
  path = path.substr(0, slash + 1) + std::string(name);
  if (access(path.c_str(), X_OK) != 0) return std::nullopt;
  return path;
}

std::string localHelper() {
  if (std::optional<std::string> beside = besideProgram(kHelperName)) return *beside;
  return kHelperName;
}

std::unique_ptr<Reach> reachFor(const Options& options) {
  // Tested before the target's kind, so --via wins over it.
  if (options.via) return std::make_unique<LocalReach>(options);
  switch (options.target.kind) {
    case Target::Kind::kLocal:
      return std::make_unique<LocalReach>(options);
    case Target::Kind::kDocker:
      return dockerReach(options);
    case Target::Kind::kKubectl:
      return kubectlReach(options);
    case Target::Kind::kSsh:
      return sshReach(options);
  }
  return std::make_unique<LocalReach>(options);
}

std::vector<std::string> helperCommand(const Options& options) {
  return reachFor(options)->command();
}

std::string freshName() {
  unsigned char bytes[6] = {};
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Without randomness the pid still keeps concurrent sessions apart.
    unsigned pid = static_cast<unsigned>(getpid());
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(pid >> (8 * i));
  }
  // Two digits a byte and the final terminator: 13 chars. Each snprintf() overwrites the
  // terminator of the one before.
  char hex[sizeof bytes * 2 + 1];
  for (size_t i = 0; i < sizeof bytes; ++i) std::snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
  return std::string("peekfs-") + hex;
}

std::string shellQuote(std::string_view word) {
  // An empty word must become '', or the shell would drop the argument.
  bool plain = !word.empty();
  for (char c : word) {
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("/._-+:@%=,").find(c) != std::string_view::npos;
    if (!safe) plain = false;
  }
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes them, adds an escaped quote
      // and reopens them: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string showCommand(const std::vector<std::string>& argv) {
  // The form LocalReach gives --via: shown as the user typed it, without the shell around it.
  if (argv.size() == 3 && argv[0] == "/bin/sh" && argv[1] == "-c") return argv[2];
  std::string out;
  for (const std::string& word : argv) {
    if (!out.empty()) out.push_back(' ');
    out += shellQuote(word);
  }
  return out;
}

}  // namespace peekfs::cli
