// --ssh HOST: the helper on another machine through `ssh -T`, found there or
// sent over the same login for the session (--upload). Repeated commands
// share one ssh connection where ssh allows it.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client/cli/tar.h"
#include "client/cli/transport.h"

namespace peekfs::cli {
namespace {

using Clock = std::chrono::steady_clock;

// What the remote side of --upload says once the helper is in place and
// runs; nothing else comes before the protocol.
constexpr std::string_view kReady = "peekfs: helper ready\n";
// How long a shared connection outlives its last command.
constexpr std::string_view kPersist = "60";

// The folder of the shared connections' sockets: ours alone (made 0700 and
// checked, so that nobody else can put a socket where ssh would use it), or
// nothing when it cannot be had.
std::optional<std::string> sharingFolder() {
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  std::string folder = runtime != nullptr && runtime[0] == '/'
                           ? std::string(runtime) + "/peekfs-ssh"
                           : "/tmp/peekfs-ssh-" + std::to_string(geteuid());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0) {
    return std::nullopt;
  }
  return folder;
}

// The remote script of --upload, for `sh -c`: puts the helper (the first
// $1 bytes of its input) in a fresh folder of the first of the usual places
// where it runs, says kReady, serves, and removes the folder when the
// helper ends, also when the connection goes away.
constexpr std::string_view kUploadScript = R"sh(umask 077; src=; t=; tried=
for d in "${TMPDIR:-/tmp}" /var/tmp /dev/shm "$HOME"; do
  u=$(mktemp -d "$d/peekfs-XXXXXXXX" 2>/dev/null) || { tried="$tried $d"; continue; }
  if [ -z "$src" ]; then head -c "$1" >"$u/peekfs-helper" || { rm -rf "$u"; exit 126; }
  elif cp "$src/peekfs-helper" "$u/" 2>/dev/null; then rm -rf "$src"
  else rm -rf "$u"; tried="$tried $d"; continue; fi
  src=$u; chmod 700 "$u/peekfs-helper"
  if "$u/peekfs-helper" </dev/null >/dev/null 2>&1; then t=$u; break; fi
  tried="$tried $d"
done
if [ -z "$t" ]; then
  [ -z "$src" ] || rm -rf "$src"
  echo "peekfs: no folder here takes the helper and runs it (tried:$tried)" >&2; exit 126
fi
trap 'rm -rf "$t"' EXIT; trap 'exit 129' HUP; trap 'exit 130' INT; trap 'exit 143' TERM
printf 'peekfs: helper ready\n'
"$t/peekfs-helper")sh";

class SshReach : public Reach {
 public:
  explicit SshReach(const Options& options) : options_(options) {}

  Status prepare(std::chrono::milliseconds timeout) override {
    (void)timeout;
    if (!options_.upload) return Status::Ok();
    Result<std::string> helper = readWholeFile(localHelper());
    if (!helper.ok()) return std::move(helper).status();
    helper_ = std::move(*helper);
    return Status::Ok();
  }

  std::vector<std::string> command() const override {
    std::vector<std::string> argv = {"ssh", "-T"};
    // ssh takes the first value it gets of a setting: the user's come first.
    argv.insert(argv.end(), target().sshOptions.begin(), target().sshOptions.end());
    if (std::optional<std::string> folder = sharingFolder()) {
      argv.insert(argv.end(), {"-oControlMaster=auto", "-oControlPath=" + *folder + "/%C",
                               "-oControlPersist=" + std::string(kPersist)});
    }
    argv.insert(argv.end(), {"--", target().name, remoteCommand()});
    return argv;
  }

  Status started(int toHelper, int fromHelper, std::chrono::milliseconds timeout) override {
    if (!options_.upload) return Status::Ok();
    Clock::time_point deadline = Clock::now() + timeout;
    if (Status s = sendHelper(toHelper, deadline); !s.ok()) return s;
    return awaitReady(fromHelper, deadline);
  }

  std::string hint() const override {
    if (options_.upload) {
      return "the helper sent to " + target().name +
             " did not start there: it needs a POSIX shell with mktemp, head and a folder "
             "that is writable and not mounted noexec";
    }
    return target().name + " has no peekfs-helper" +
           (options_.helperPath ? " at " + *options_.helperPath : " on its PATH") +
           ": send it for this session with --upload, or name it with --helper-path PATH";
  }

  std::chrono::milliseconds stopGrace() const override { return options_.upload ? 5s : 1s; }

 private:
  const Target& target() const { return options_.target; }

  // ssh hands the command to the remote login shell as one line.
  std::string remoteCommand() const {
    if (!options_.upload) return shellQuote(options_.helperPath.value_or("peekfs-helper"));
    return "sh -c " + shellQuote(kUploadScript) + " peekfs " + std::to_string(helper_.size());
  }

  Status waitFor(int fd, short events, Clock::time_point deadline) const {
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        return Status::System(ETIMEDOUT, "sending the helper to " + target().name);
      }
      pollfd p{fd, events, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n > 0) return Status::Ok();
      if (n < 0 && errno != EINTR) return Status::System(errno, "poll");
    }
  }

  Status sendHelper(int fd, Clock::time_point deadline) const {
    int flags = ::fcntl(fd, F_GETFL);
    (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    size_t sent = 0;
    while (sent < helper_.size()) {
      ssize_t n = ::write(fd, helper_.data() + sent, helper_.size() - sent);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return Status::System(errno, "sending the helper to " + target().name);
      }
      if (Status s = waitFor(fd, POLLOUT, deadline); !s.ok()) return s;
    }
    (void)::fcntl(fd, F_SETFL, flags);
    return Status::Ok();
  }

  // Reads no more than kReady: what follows is the protocol.
  Status awaitReady(int fd, Clock::time_point deadline) const {
    std::string got;
    while (got.size() < kReady.size() && kReady.starts_with(got)) {
      if (Status s = waitFor(fd, POLLIN, deadline); !s.ok()) return s;
      char buf[64];
      ssize_t n = ::read(fd, buf, kReady.size() - got.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    if (got == kReady) return Status::Ok();
    return Status::Invalid("the helper sent to " + target().name + " did not start" +
                           (got.empty() ? "" : " (it said '" + got + "')"));
  }

  const Options& options_;
  std::string helper_;  // --upload: the local helper's bytes
};

}  // namespace

std::unique_ptr<Reach> sshReach(const Options& options) {
  return std::make_unique<SshReach>(options);
}

}  // namespace peekfs::cli
