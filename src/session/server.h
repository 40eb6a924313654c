// The session: reads request frames from the client, answers HELLO and PING
// on the reading thread, and runs every other request as a task on a worker
// thread within the in-flight window. Replies are whole frames written under
// one lock, in the order the requests finish.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/status.h"
#include "files/handles.h"
#include "protocol/frame.h"
#include "protocol/input.h"
#include "protocol/reply.h"
#include "session/window.h"
#include "session/worker_pool.h"

namespace peekfs {

inline constexpr size_t inputBufferSize = 65536;

class Server {
 public:
  // Replies go to `out`, which the Server does not own.
  explicit Server(int out);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves the requests read from `in` (the Server takes ownership) until the
  // input ends or fails. Gives Ok after a clean end of input with no fatal
  // error; otherwise the first fatal error, or the read error that ended the
  // loop. Every open handle is closed before it returns; running requests
  // are not awaited.
  // REQUIRES: called once.
  Status Serve(int in);

  // Reply operations: each writes one whole frame under outLock and hands a
  // write error to fail(). Safe for concurrent use.
  void writeControl(uint64_t requestId, uint8_t op, std::string_view json);
  void writeEmpty(uint64_t requestId, uint8_t op);
  void writeError(uint64_t requestId, ErrorName name, std::string_view message);
  void writeReply(uint64_t requestId, const Reply& reply);

  // Records the first fatal error and closes the input, which ends the read
  // loop at its next read. Later errors are dropped. Safe for concurrent use.
  void fail(Status err);
  // The recorded fatal error if there is one (taking it out), else `err`.
  Status fatalOr(Status err);

 private:
  Status readLoop(BufferedInput& reader);
  void handleHello(const Frame& frame);
  void startTask(Frame frame);
  void runTask(const Frame& frame);
  void setInput(std::shared_ptr<InputStream> input);

  const int out_;
  std::mutex outLock_;
  HandleTable handles_;
  std::mutex inputLock_;
  std::shared_ptr<InputStream> input_;
  std::once_flag fatalOnce_;
  std::mutex fatalLock_;
  std::optional<Status> fatalError_;
  std::atomic<bool> hello_{false};
  // Replaced by HELLO before any task exists; each task keeps the window it
  // took its slot from.
  std::shared_ptr<Window> inFlight_;
  WorkerPool workers_;
};

// The session object for `out`.
std::unique_ptr<Server> NewServer(int out);

}  // namespace peekfs
