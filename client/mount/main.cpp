// peekfs-mount: `peekfs [GLOBAL OPTIONS] mount ...` as a program of its own.
#include <malloc.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/std_descriptors.h"
#include "client/cli/transport.h"
#include "client/lib/client.h"
#include "client/mount/mount.h"

namespace {

constexpr std::string_view kUsage =
    "usage: peekfs-mount [--via CMD] [--node N] [--env E] [--container C] [--timeout SECONDS]\n"
    "                    [-f] [-o OPTIONS] REMOTE_DIR MOUNTPOINT\n"
    "options: cache_timeout=SECONDS (default 1), uid=N, gid=N, allow_other, allow_root,\n"
    "         default_permissions, list_ahead, no_list_ahead, debug\n";

// A failed write is ignored; the exit status does not depend on it.
void print(int fd, std::string_view text) {
  (void)peekfs::writeAll(fd, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

int usageError(std::string_view message) {
  std::string text;
  // Control bytes become '?', so that an argument quoted in the message cannot steer the terminal.
  // The loop variable is unsigned because a signed char would put the bytes of UTF-8 names, 0x80
  // and up, below 0x20.
  for (unsigned char c : message) {
    text += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  }
  print(STDERR_FILENO, "peekfs-mount: " + text + "\n");
  print(STDERR_FILENO, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // READ replies of a megabyte each, several at a time: keep such buffers in
  // the heap for reuse rather than mapping and faulting them anew.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  peekfs::ensureStandardDescriptors();
  peekfs::mount::MountCommand command;
  command.route = peekfs::client::defaultRoute();
  std::optional<std::string> via;
  std::vector<std::string> rest;
  std::vector<std::string> words(argv + 1, argv + argc);
  size_t i = 0;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-h" || w == "--help") {
      print(STDOUT_FILENO, kUsage);
      return 0;
    }
    std::string* target = w == "--via"         ? nullptr
                          : w == "--node"      ? &command.route.Node
                          : w == "--env"       ? &command.route.Environment
                          : w == "--container" ? &command.route.Container
                                               : nullptr;
    // A null target stands for --via and --timeout as well as for an unknown word, so those two
    // are named again here.
    bool known = w == "--via" || target != nullptr || w == "--timeout";
    // The first word that is no global option ends the loop; it and everything after it go to
    // parseMountArguments.
    if (!known) break;
    if (i + 1 == words.size()) return usageError("option " + w + " needs a value");
    // The next word is taken whatever it looks like: "--node --env" sets the node to "--env".
    const std::string& value = words[++i];
    if (w == "--via") {
      via = value;
    } else if (w == "--timeout") {
      char* end = nullptr;
      double seconds = std::strtod(value.c_str(), &end);
      // NaN fails every comparison, so !(seconds > 0) refuses it where seconds <= 0 would not. The
      // upper bound refuses infinity and keeps the cast below in range.
      if (value.empty() || *end != '\0' || !(seconds > 0) || seconds > 1e9) {
        return usageError("--timeout wants a positive number of seconds");
      }
      // Rounds a fraction of a millisecond up: 0.0001 seconds gives 0.1 + 0.999, cut to 1 ms
      // rather than 0.
      command.timeout = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000 + 0.999));
    } else {
      *target = value;
    }
  }
  rest.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  if (peekfs::Status s = peekfs::mount::parseMountArguments(rest, command); !s.ok()) {
    return usageError(s.message());
  }
  command.helperArgv = peekfs::cli::helperCommand(via);
  // Without --via this reads the first word of the command, so helperCommand must give at least
  // one.
  command.helperShown = via ? *via : command.helperArgv[0];
  return peekfs::mount::runMount(command);
}
