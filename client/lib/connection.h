// A connection to a helper process: starts any command (the helper itself,
// or `docker exec -i ...`, `ssh host peekfs-helper`, ...) with pipes on its
// standard input and output, writes request frames and matches reply frames
// to requests by request id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/status.h"
#include "protocol/frame.h"
#include "protocol/input.h"

namespace peekfs::client {

using namespace std::chrono_literals;
inline constexpr std::chrono::milliseconds kDefaultTimeout = 30s;

struct SpawnOptions {
  // Run the command under this user and group (requires privilege); tests
  // use it to run the helper unprivileged.
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  // Leave the child's standard error connected to ours (else /dev/null).
  bool inheritStderr = true;
};

struct ExitStatus {
  bool signaled = false;  // true: `value` is the signal number; false: the exit code
  int value = 0;
};

class Connection {
 public:
  // Starts argv[0] (looked up in PATH) with argv. The child gets SIGPIPE at
  // its default action; in this process SIGPIPE is set to be ignored (if it
  // was at its default), so that a helper that went away shows as a write
  // error instead of killing the client.
  static Result<std::unique_ptr<Connection>> spawn(const std::vector<std::string>& argv,
                                                   const SpawnOptions& options = {});
  // Kills the child if it is still running and reaps it.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Writes one frame. Safe for concurrent use.
  Status send(uint64_t requestId, uint8_t opcode, std::span<const uint8_t> payload);
  Status send(uint64_t requestId, uint8_t opcode, std::string_view payload);
  // Writes arbitrary bytes, for malformed input. Safe for concurrent use.
  Status sendRaw(std::span<const uint8_t> bytes);

  // The next reply that no await() has claimed, in arrival order. Fails with
  // EndOfInput when the helper closed its output, UnexpectedEnd for a torn
  // frame, and Status::System(ETIMEDOUT) after `timeout`.
  Result<Frame> receive(std::chrono::milliseconds timeout = kDefaultTimeout);
  // The reply to `requestId`; replies to other requests stay queued for others.
  // Safe for concurrent use.
  Result<Frame> await(uint64_t requestId, std::chrono::milliseconds timeout = kDefaultTimeout);
  // send() with a fresh request id, then await() its reply.
  Result<Frame> call(uint8_t opcode, std::string_view json,
                     std::chrono::milliseconds timeout = kDefaultTimeout);
  // Request ids from 1 upward, unique per connection. Safe for concurrent use.
  uint64_t nextRequestId();

  // Closes the helper's standard input: the helper sees the end of input.
  void closeInput();
  // Stops reading the helper's output and closes our end of it; when it
  // returns, the helper's writes fail. Replies already received stay available.
  // REQUIRES: not called concurrently with itself or the destructor.
  void closeOutput();
  // Waits for the child to exit.
  Result<ExitStatus> wait(std::chrono::milliseconds timeout = kDefaultTimeout);
  pid_t pid() const { return pid_; }

 private:
  Connection(pid_t pid, int toChild, int fromChild);
  void readLoop();
  Result<Frame> take(std::optional<uint64_t> requestId, std::chrono::milliseconds timeout);

  pid_t pid_;
  int toChild_;
  InputStream fromChild_;
  std::mutex writeLock_;
  std::mutex lock_;
  std::condition_variable arrived_;
  std::deque<Frame> replies_;
  std::optional<Status> readEnd_;  // why the reply stream ended, once it has
  uint64_t nextId_ = 0;
  std::optional<ExitStatus> exit_;
  std::thread reader_;
};

}  // namespace peekfs::client
