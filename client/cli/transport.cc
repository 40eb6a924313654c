#include "client/cli/transport.h"

#include <limits.h>
#include <unistd.h>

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

}  // namespace

std::vector<std::string> helperCommand(const std::optional<std::string>& via) {
  if (via) return {"/bin/sh", "-c", *via};
  if (std::optional<std::string> beside = helperBesideProgram()) return {*beside};
  return {kHelperName};
}

}  // namespace peekfs::cli
