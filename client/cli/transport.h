// How the command line reaches its helper.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "client/cli/options.h"

namespace peekfs::cli {

// Where --upload puts the helper in a container unless --helper-path says.
inline constexpr std::string_view kUploadPath = "/tmp/peekfs-helper";

// The argv that starts the helper:
//   --via CMD         /bin/sh -c CMD
//   --docker CTR      docker exec -i CTR HELPER
//   --kubectl POD     kubectl exec -i POD [-n NS] [-c C] -- HELPER
//   --ssh HOST        ssh -T HOST HELPER (quoted for the remote shell)
//   none              HELPER run here
// HELPER is --helper-path; else, for a local helper, peekfs-helper from the
// directory of this program or from PATH, and for the presets peekfs-helper
// as the target's PATH finds it (kUploadPath with --upload). A terminal
// (-t) would mangle the binary protocol, so none is ever asked for.
std::vector<std::string> helperCommand(const Options& options);
// With --upload, the argv that copies the local helper into the container
// (docker cp, which needs nothing inside it); otherwise empty.
std::vector<std::string> uploadCommand(const Options& options);
// Runs the upload command to its end, its output sent to standard error;
// it is killed after `timeout`. Fails unless it exits with status 0.
Status runUpload(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);
// The local helper: beside this program, else found in PATH.
std::string localHelper();
// `argv` as one shell-quoted line, for messages.
std::string showCommand(const std::vector<std::string>& argv);
// `word` quoted for a POSIX shell when it needs it.
std::string shellQuote(std::string_view word);

}  // namespace peekfs::cli
