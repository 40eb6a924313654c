// The session: reads request frames from the client, answers HELLO and PING
// on the reading thread, answers quick requests (STAT, OPEN, CLOSE, small
// READs) there too, and runs every other request as a task on a worker
// thread, all within the in-flight window. Replies are whole frames written
// under one lock, in the order the requests finish.
//
// The reading is a role that moves between threads (session/reader_role.h):
// a request the reader answers itself that runs longer than a tick
// (kReaderTick) costs it the role, and the former reader, once its request
// ends, becomes the standby or goes back to the pool.
#pragma once

#include <atomic>
#include <chrono>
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
#include "session/dispatch.h"
#include "session/idle_trim.h"
#include "session/reader_role.h"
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

// How long a request answered by the reading thread may run before another
// thread takes over the reading.
inline constexpr std::chrono::milliseconds kReaderTick{2};

class Server {
 public:
  // The function that answers a request: dispatchRequest, or a stand-in that
  // tests use to make requests slow.
  using Dispatch = Reply (*)(uint8_t opcode, std::string_view body, RequestContext& context);

  // Replies go to `out`, which the Server does not own, or nowhere for
  // kDiscardReplies.
  explicit Server(int out, Dispatch dispatch = &dispatchRequest);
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
  // REQUIRES: called once, and ServeThenExit not at all.
  Status Serve(int in);
  // Serves as Serve does, but reads on the calling thread, so that a session
  // with no request to run starts no thread at all, and ends the process as
  // soon as the input ends or fails, with _exit(0) where Serve gives Ok and
  // _exit(1) otherwise: whichever thread meets the end exits, so that a
  // request that hangs (on the calling thread too) cannot delay it.
  // REQUIRES: called once, and Serve not at all.
  [[noreturn]] void ServeThenExit(int in);

 private:
  struct Task {
    Frame frame;
    ByteBudget::Share memory;  // covers the payload, then the reply as well
  };

  // Serve, or with `exitAtEnd` ServeThenExit (and then it never returns).
  Status serve(int in, bool exitAtEnd);
  // What the session ended with, from the status that ended its reading.
  Status outcome(Status ended);
  // A thread of the session's own: it reads, or stands by, or both in turn,
  // until the session ends.
  void sessionThread(bool reading);
  // Holds the reading role until the input ends (then ends the session and
  // gives false) or the standby takes the role over (gives true).
  bool readLoop();
  // Starts a request: a quick one, or one that no thread can be had for, is
  // answered on the reading thread; the rest go to a worker. Gives false when
  // the standby took over the reading meanwhile.
  bool startRequest(Frame frame);
  // Answers an admitted request on the reading thread, watched by the
  // standby. Gives false when the standby took over the reading meanwhile.
  bool runInline(Task& task);
  void startStandby();
  Result<Frame> readFrameOrOutOfMemory(BufferedInput& reader);
  void handleHello(const Frame& frame);
  // Takes a window slot and the payload's memory for `frame` into `task`
  // (both stop the reading while there is none) and gives the window.
  std::shared_ptr<Window> admit(Task& task, Frame frame);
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
  const Dispatch dispatch_;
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
  // Set by HELLO before hello_, and never again; read by request tasks.
  Extensions extensions_{};
  // Used by the holder of the reading role only: replaced by HELLO before any task
  // exists; each task keeps the window it took its slot from.
  std::shared_ptr<Window> inFlight_;
  BufferedInput* reader_ = nullptr;  // used by the holder of the reading role only
  // Set by ServeThenExit before the reading starts: the end of input ends the process.
  bool exitAtEnd_ = false;

  ReaderRole role_{kReaderTick};
  // Set by the reader once a standby thread has been started.
  std::atomic<bool> standbyStarted_{false};
  // Last, so that it is destroyed first: its destructor waits for the running
  // tasks, which use every member above.
  WorkerPool workers_;
};

// The session object for `out`.
std::unique_ptr<Server> NewServer(int out);

}  // namespace peekfs
