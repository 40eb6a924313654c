#include "client/cli/run.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "base/io.h"
#include "base/std_descriptors.h"
#include "client/cli/commands.h"
#include "client/cli/signals.h"
#include "client/cli/transport.h"
#include "client/cli/usage.h"

namespace peekfs::cli {
namespace {

using namespace std::chrono_literals;

void writeText(int fd, std::string_view text) {
  (void)writeAll(fd, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// A helper that could not be started only shows as a closed connection;
// its exit status tells why.
void reportStartFailure(client::Connection& conn, const Reach& reach, const std::string& command,
                        const client::Error& error) {
  if (!error.isTransport()) return reportError("helper", error);
  // When its replies have ended the helper is exiting: give a loaded machine
  // time to get there, so that its own exit status can be shown.
  bool ended = error.status().code() == Status::Code::kEndOfInput ||
               error.status().code() == Status::Code::kClosed;
  client::ExitStatus exit = conn.stop(
      ended ? std::max<std::chrono::milliseconds>(5s, reach.stopGrace()) : reach.stopGrace());
  // 127 and 126: the command (or the helper it runs) is missing or cannot
  // run; 125: docker's own failure (a refused container, say).
  if (ended && !exit.signaled && exit.value >= 125 && exit.value <= 127) {
    reportMessage("cannot start the helper '" + command + "' (exit status " +
                  std::to_string(exit.value) + ")");
    return reportMessage(reach.hint());
  }
  std::string how;
  if (ended) {
    how = exit.signaled ? " (helper killed by signal " + std::to_string(exit.value) + ")"
                        : " (helper exited with status " + std::to_string(exit.value) + ")";
  }
  reportMessage("helper: " + error.message() + how);
}

// Dies by SIGPIPE as programs whose reader went away usually do.
[[noreturn]] void endByBrokenPipe() {
  signal(SIGPIPE, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGPIPE);
  _exit(141);
}

// Says why the preparation of the target failed.
void reportPrepareFailure(const Status& s) {
  std::string why = s.message();
  if (s.code() == Status::Code::kSystem) why += std::string(": ") + strerror(s.sysErrno());
  reportMessage(why);
}

// How long a failed start waits for what the transport wrote.
constexpr auto kLeftoverWait = 500ms;

// What the transport wrote where the helper's replies should have come,
// when it is text: its own reason for failing (docker exec says on its
// standard output that the helper is not there).
// Gives whether there was such text.
bool reportTransportText(std::string_view first, const std::string& transport) {
  size_t printable = 0;
  for (char c : first) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 || c == '\n' || c == '\r' || c == '\t') ++printable;
  }
  // A frame header starts with its length's high bytes, which are zero.
  if (first.empty() || printable < first.size()) return false;
  size_t start = 0;
  while (start < first.size()) {
    size_t end = first.find('\n', start);
    std::string_view line = first.substr(start, end == std::string_view::npos ? end : end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.empty()) reportMessage(transport + ": " + std::string(line));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

// The program that carries the protocol, for messages: docker, ssh, ...
std::string transportName(const Options& options, const std::vector<std::string>& argv) {
  if (options.via || argv.empty()) return "the transport";
  return argv[0].substr(argv[0].rfind('/') + 1);
}

int serve(const Options& options, Reach& reach, int outputFd, bool& served) {
  std::vector<std::string> argv = reach.command();
  std::string shown = showCommand(argv);
  auto spawned = client::ChildProcess::spawn(argv);
  if (!spawned.ok()) {
    reportMessage("cannot start the helper '" + shown + "': " + spawned.status().message() + ": " +
                  strerror(spawned.status().sysErrno()));
    reportMessage(reach.hint());
    return 1;
  }
  endGroupOnSignal(spawned->process->pid());
  Status ready = reach.started(spawned->toChild, spawned->fromChild, options.timeout);
  auto conn =
      client::Connection::over(spawned->toChild, spawned->fromChild, std::move(spawned->process));
  if (!ready.ok()) {
    reportPrepareFailure(ready);
    (void)conn->stop(reach.stopGrace());
    endGroupOnSignal(0);
    return 1;
  }
  client::Client client(*conn, options.route, options.timeout);
  // No command shows change times: replies without them are smaller.
  client::Outcome<helloReply> hello =
      client.hello(client::kMaxInFlight, Extensions::all().without(Extension::kChangeTime));
  if (!hello.ok()) {
    // A HELLO that could not even be written read nothing: what the
    // transport wrote before it went away is still to be read.
    if (hello.error().isTransport() && conn->firstBytes().empty()) {
      (void)conn->receive(kLeftoverWait);
    }
    if (hello.error().isTransport() &&
        reportTransportText(conn->firstBytes(), transportName(options, argv))) {
      // The transport's text is the reason; how it ended and what to try follow.
      client::ExitStatus exit =
          conn->stop(std::max<std::chrono::milliseconds>(5s, reach.stopGrace()));
      std::string how = exit.signaled ? "killed by signal " + std::to_string(exit.value)
                                      : "exit status " + std::to_string(exit.value);
      reportMessage("cannot start the helper '" + shown + "' (" + how + ")");
      reportMessage(reach.hint());
    } else {
      reportStartFailure(*conn, reach, shown, hello.error());
    }
    endGroupOnSignal(0);
    return 1;
  }
  served = true;
  Output out(outputFd);
  Context ctx{client, out, options};
  int status = options.command->run(ctx);
  (void)out.flush();
  client::ExitStatus exit = conn->stop(reach.stopGrace());
  endGroupOnSignal(0);
  // A transport that ended by itself with a failure (a container that
  // stopped, a connection that broke) says so in its exit status.
  if (status != 0 && !exit.signaled && exit.value != 0) {
    reportMessage("'" + shown + "' ended with exit status " + std::to_string(exit.value));
  }
  if (out.readerGone()) endByBrokenPipe();
  if (out.failed()) {
    reportMessage(std::string("write error: ") + strerror(out.failure().sysErrno()));
    return 1;
  }
  return status;
}

int runCommand(const Options& options, int outputFd) {
  std::unique_ptr<Reach> reach = reachFor(options);
  if (Status s = reach->prepare(options.timeout); !s.ok()) {
    reportPrepareFailure(s);
    return 1;
  }
  bool served = false;
  int status = serve(options, *reach, outputFd, served);
  reach->cleanUp(served, options.timeout);
  return status;
}

}  // namespace

int run(int argc, char** argv) {
  // A closed standard output is a write error when something is written, as
  // for cat; the descriptor itself is still filled, so that no pipe takes it.
  bool outputClosed = fcntl(STDOUT_FILENO, F_GETFD) < 0 && errno == EBADF;
  peekfs::ensureStandardDescriptors();
  signal(SIGPIPE, SIG_IGN);  // a reader that went away shows as EPIPE
  Options options;
  if (Status s = parseCommandLine(argc, argv, options); !s.ok()) {
    reportMessage(s.message());
    writeStderr(tryHelpText(options.command));
    return 2;
  }
  if (options.help) {
    writeText(STDOUT_FILENO, helpText());
    return 0;
  }
  if (options.version) {
    writeText(STDOUT_FILENO, versionText());
    return 0;
  }
  if (options.commandHelp) {
    writeText(STDOUT_FILENO, commandHelpText(*options.command));
    return 0;
  }
  if (options.command->runLocal != nullptr) return options.command->runLocal(options);
  return runCommand(options, outputClosed ? -1 : STDOUT_FILENO);
}

}  // namespace peekfs::cli
