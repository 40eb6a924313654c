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

#include "base/byte_budget.h"
#include "base/status.h"
#include "files/handles.h"
#include "protocol/frame.h"
#include "protocol/input.h"
#include "protocol/reply.h"
#include "session/idle_trim.h"
#include "session/window.h"
#include "session/worker_pool.h"

namespace peekfs {

inline constexpr size_t inputBufferSize = 65536;
// The memory that running requests may hold at once: their payloads, READ
// data and LIST bodies. Room for a maximal payload and a maximal reply
// together, so that no request can wait for more than there is.
inline constexpr size_t replyMemoryBudget = 3 * maxFramePayload;
// Pipes that READ data may pass through on its way to an output that takes
// spliced data, and the size asked for each: room for a READ of 1 MiB at any
// alignment (an unprivileged process may get only 1 MiB, a buffer per page).
inline constexpr size_t stagingPipeCount = 8;
inline constexpr size_t stagingPipeBytes = 2 << 20;

// As the output of a Server: replies are dropped, as they would be by
// /dev/null (the standard output was closed when the process started).
inline constexpr int kDiscardReplies = -1;

class Server {
 public:
  // Replies go to `out`, which the Server does not own, or nowhere for
  // kDiscardReplies.
  explicit Server(int out);
  // Waits for running requests to finish. (The helper process never destroys
  // its Server: it exits without awaiting them.)
  ~Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves the requests read from `in` (the Server takes ownership) until the
  // input ends or fails. Gives Ok after a clean end of input with no fatal
  // error; otherwise the first fatal error, or the read error that ended the
  // loop. Every open handle is closed before it returns; running requests
  // are not awaited.
  // REQUIRES: called once.
  Status Serve(int in);

 private:
  struct Task {
    Frame frame;
    ByteBudget::Share memory;  // covers the payload, then the reply as well
  };

  Status readLoop(BufferedInput& reader);
  Result<Frame> readFrameOrOutOfMemory(BufferedInput& reader);
  void handleHello(const Frame& frame);
  void startTask(Frame frame);
  void runTask(Task& task);
  // The reply for a task; a failed allocation is answered "EIO" "out of memory".
  Reply answer(Task& task);
  void setInput(std::shared_ptr<InputStream> input);

  // The one way out for every reply: writes one whole frame under outLock_
  // and hands a write error to fail(). Safe for concurrent use.
  void writeReply(uint64_t requestId, const Reply& reply);
  // Records the first fatal error and closes the input, which ends the read
  // loop at its next read. Later errors are dropped. Safe for concurrent use.
  void fail(Status err);
  // The recorded fatal error if there is one (taking it out), else `err`.
  Status fatalOr(Status err);

  const int out_;
  std::mutex outLock_;       // held for the whole of each reply frame written to out_
  HandleTable handles_;      // safe for concurrent use on its own
  ByteBudget memory_;        // safe for concurrent use on its own
  BufferPool buffers_;       // safe for concurrent use on its own; READ buffers
  StagingPipes staging_;     // safe for concurrent use on its own
  const bool spliceOutput_;  // out_ takes spliced data (a pipe or a socket)
  IdleTrim idle_;            // safe for concurrent use on its own
  std::mutex inputLock_;
  std::shared_ptr<InputStream> input_;  // guarded by inputLock_; set while Serve runs
  std::once_flag fatalOnce_;
  std::mutex fatalLock_;
  std::optional<Status> fatalError_;  // guarded by fatalLock_
  std::atomic<bool> hello_{false};
  // Used by the reading thread only: replaced by HELLO before any task
  // exists; each task keeps the window it took its slot from.
  std::shared_ptr<Window> inFlight_;
  // Last, so that it is destroyed first: its destructor waits for the running
  // tasks, which use every member above.
  WorkerPool workers_;
};

// The session object for `out`.
std::unique_ptr<Server> NewServer(int out);

}  // namespace peekfs
