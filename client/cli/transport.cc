#include "client/cli/transport.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <thread>

namespace peekfs::cli {
namespace {

constexpr const char* kHelperName = "peekfs-helper";

// peekfs-helper beside the running program, if there is an executable one.
std::optional<std::string> helperBesideProgram() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return std::nullopt;
  std::string path(self, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  path = path.substr(0, slash + 1) + kHelperName;
  if (access(path.c_str(), X_OK) != 0) return std::nullopt;
  return path;
}

// The helper's path on the target of a preset.
std::string remoteHelper(const Options& options) {
  if (options.helperPath) return *options.helperPath;
  if (options.upload) return std::string(kUploadPath);
  return kHelperName;
}

}  // namespace

std::string localHelper() {
  if (std::optional<std::string> beside = helperBesideProgram()) return *beside;
  return kHelperName;
}

std::vector<std::string> helperCommand(const Options& options) {
  if (options.via) return {"/bin/sh", "-c", *options.via};
  const Target& t = options.target;
  switch (t.kind) {
    case Target::Kind::kLocal:
      return {options.helperPath.value_or(localHelper())};
    case Target::Kind::kDocker:
      return {"docker", "exec", "-i", t.name, remoteHelper(options)};
    case Target::Kind::kKubectl: {
      std::vector<std::string> argv{"kubectl", "exec", "-i", t.name};
      if (t.kubeNamespace) argv.insert(argv.end(), {"-n", *t.kubeNamespace});
      if (t.kubeContainer) argv.insert(argv.end(), {"-c", *t.kubeContainer});
      argv.insert(argv.end(), {"--", remoteHelper(options)});
      return argv;
    }
    case Target::Kind::kSsh:
      // ssh hands the command to the remote shell as one line.
      return {"ssh", "-T", "--", t.name, shellQuote(remoteHelper(options))};
  }
  return {kHelperName};
}

std::vector<std::string> uploadCommand(const Options& options) {
  if (!options.upload) return {};
  return {"docker", "cp", localHelper(), options.target.name + ":" + remoteHelper(options)};
}

Status runUpload(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Our standard output is the command's: keep the copier's chatter off it.
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int err = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return Status::System(err, "cannot run '" + showCommand(argv) + "'");
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int wstatus = 0;
  while (true) {
    pid_t r = waitpid(pid, &wstatus, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return Status::System(errno, "waitpid");
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
      }
      return Status::Invalid("'" + showCommand(argv) + "' did not finish in time");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) return Status::Ok();
  std::string how = WIFEXITED(wstatus) ? "exit status " + std::to_string(WEXITSTATUS(wstatus))
                                       : "signal " + std::to_string(WTERMSIG(wstatus));
  return Status::Invalid("'" + showCommand(argv) + "' failed (" + how + ")");
}

std::string shellQuote(std::string_view word) {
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
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string showCommand(const std::vector<std::string>& argv) {
  if (argv.size() == 3 && argv[0] == "/bin/sh" && argv[1] == "-c") return argv[2];
  std::string out;
  for (const std::string& word : argv) {
    if (!out.empty()) out.push_back(' ');
    out += shellQuote(word);
  }
  return out;
}

}  // namespace peekfs::cli
