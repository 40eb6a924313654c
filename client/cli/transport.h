// How the command line reaches its helper: one Reach per kind of target
// (here, --via, docker, kubectl, ssh), each saying what to run first, the
// command that starts the helper, and what to undo when the session ends.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "client/cli/options.h"

namespace peekfs::cli {

using namespace std::chrono_literals;

class Reach {
 public:
  virtual ~Reach() = default;
  // Whatever must happen before the helper starts: copying it in, making the
  // sidecar image. A failure is said in its message; nothing is started.
  virtual Status prepare(std::chrono::milliseconds timeout) {
    (void)timeout;
    return Status::Ok();
  }
  // The argv that starts the helper, its standard input and output the protocol.
  virtual std::vector<std::string> command() const = 0;
  // Called once the helper's command runs, before the session: a target
  // that sends the helper over the transport itself does so here. `toHelper`
  // and `fromHelper` are the command's standard input and output.
  virtual Status started(int toHelper, int fromHelper, std::chrono::milliseconds timeout) {
    (void)toHelper, (void)fromHelper, (void)timeout;
    return Status::Ok();
  }
  // Once the session is over, however it ended: removes what prepare() left
  // on the target if the helper did not. `served` says whether the helper
  // answered. Says on standard error what it could not undo.
  virtual void cleanUp(bool served, std::chrono::milliseconds timeout) {
    (void)served, (void)timeout;
  }
  // What to try when the helper could not be started, naming this transport.
  virtual std::string hint() const = 0;
  // How long the command gets to end by itself once its input is closed
  // (a container that removes itself takes a while).
  virtual std::chrono::milliseconds stopGrace() const { return 1s; }
};

// The Reach for the transport options of `options`.
std::unique_ptr<Reach> reachFor(const Options& options);

// The argv that starts the helper for `options` where nothing is prepared
// first (the mount): see the Reach of each target.
std::vector<std::string> helperCommand(const Options& options);

// The local helper: beside this program, else found in PATH.
std::string localHelper();
// A program shipped beside this one (peekfs-enter), if it is there.
std::optional<std::string> besideProgram(std::string_view name);
// `argv` as one shell-quoted line, for messages.
std::string showCommand(const std::vector<std::string>& argv);
// `word` quoted for a POSIX shell when it needs it.
std::string shellQuote(std::string_view word);
// A fresh name for a folder on a target: "peekfs-" and 12 random hex digits.
std::string freshName();

// The Reach of each kind of target (target_*.cc).
std::unique_ptr<Reach> dockerReach(const Options& options);
std::unique_ptr<Reach> kubectlReach(const Options& options);
std::unique_ptr<Reach> sshReach(const Options& options);

}  // namespace peekfs::cli
