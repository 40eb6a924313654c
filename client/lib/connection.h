// A connection to a helper over two descriptors (the pipes of a child
// process, see child_process.h, or a socketpair to a server in this process):
// writes request frames and matches reply frames to requests by request id.
//
// No thread of its own reads the replies: a caller waiting for one reads the
// helper's output itself while no other caller does, queues the replies of
// others for them, and hands the reading on when its own reply is complete.
// So a lone caller gets its reply without a thread switch, and file data can
// go from the helper's pipe to its destination without a buffer of its size.
//
// The reader first waits for input in poll(2). Once a session has waited a
// few times, it reads with one blocking read(2) per reply instead, as a pipe
// between two processes is read at its fastest: a watchdog thread
// (read_watchdog.h) interrupts a read that outlives its time-out with SIGURG,
// whose handler this library installs unless the process has its own. A
// thread that blocks SIGURG (as libfuse's do) keeps polling first.
#pragma once

#include <sys/types.h>

#include <atomic>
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
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/status.h"
#include "client/lib/child_process.h"
#include "client/lib/read_watchdog.h"
#include "client/lib/transport.h"
#include "protocol/frame.h"
#include "protocol/limits.h"

namespace peekfs::client {

using namespace std::chrono_literals;
inline constexpr std::chrono::milliseconds kDefaultTimeout = 30s;

class Connection : public Transport {
 public:
  // Starts argv[0] (looked up in PATH) with argv (ChildProcess::spawn) and
  // connects to it over its pipes. In this process SIGPIPE is set to be
  // ignored (if it was at its default), so that a helper that went away
  // shows as a write error instead of killing the client.
  static Result<std::unique_ptr<Connection>> spawn(const std::vector<std::string>& argv,
                                                   const SpawnOptions& options = {});
  // A connection over descriptors the caller set up: the pipes of `child`,
  // which it then owns, or, with no child, a socketpair to a server in this
  // process, say (stop() and wait() then only close the input). Takes
  // ownership of both descriptors; SIGPIPE is set to be ignored here as for
  // spawn().
  static std::unique_ptr<Connection> over(int toPeer, int fromPeer,
                                          std::unique_ptr<ChildProcess> child = nullptr);
  // Closes both descriptors; the child, if any, and its process group are
  // ended if they still run, and reaped.
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Writes one frame, giving up with Status::System(ETIMEDOUT) when the
  // helper does not take it within `timeout`; the connection cannot send any
  // more after that (broken()). A request other than HELLO and PING first
  // takes a slot of the window (limitInFlight), waiting for one up to
  // `timeout`; when none frees it fails alone with Status::System(ETIMEDOUT)
  // and the connection stays usable. The slot is held until the reply has
  // come, also when nobody awaits it any more. The request id is expected in
  // one reply: a reply with an id that was not sent, or one more reply than
  // requests with that id, is a protocol error that ends the replies. Safe for
  // concurrent use.
  Status send(uint64_t requestId, uint8_t opcode, std::span<const uint8_t> payload,
              std::chrono::milliseconds timeout = kDefaultTimeout) override;
  Status send(uint64_t requestId, uint8_t opcode, std::string_view payload,
              std::chrono::milliseconds timeout = kDefaultTimeout);
  // Writes arbitrary bytes, for malformed input. Since they can carry any
  // request id, replies are no longer checked against the ids sent once this
  // was used. Safe for concurrent use.
  Status sendRaw(std::span<const uint8_t> bytes);

  // The next reply that no await() has claimed, in arrival order. Fails with
  // EndOfInput when the helper closed its output, UnexpectedEnd for a torn
  // frame, and Status::System(ETIMEDOUT) after `timeout`.
  Result<Frame> receive(std::chrono::milliseconds timeout = kDefaultTimeout);
  // The reply to `requestId`; replies to other requests stay queued for others.
  // When none comes within `timeout` the request is late: it is abandoned
  // (see abandon), and a PING tells whether the helper still answers. If it
  // does, this request alone fails, with Status::System(ETIMEDOUT); if the
  // PING gets no answer within `timeout` either (or the request was a PING
  // or HELLO, which the helper answers as it reads), the connection is
  // taken as lost: this and every later call fail, and broken() is true.
  // Safe for concurrent use.
  Result<Frame> await(uint64_t requestId,
                      std::chrono::milliseconds timeout = kDefaultTimeout) override;
  // Nobody will await the reply to `requestId`: it is dropped when it comes,
  // so that late replies do not pile up. Safe for concurrent use.
  void abandon(uint64_t requestId) override;
  // See Transport::awaitData. When this caller reads the reply itself, its
  // data goes to the sink in pieces as it arrives, or is spliced into the
  // sink's descriptor when the helper's output is a pipe. Replies to other
  // callers wait while the sink is slow. Safe for concurrent use.
  Result<DataReply> awaitData(uint64_t requestId, std::chrono::milliseconds timeout,
                              uint32_t maxData, DataSink& sink) override;
  // send() with a fresh request id, then await() its reply.
  Result<Frame> call(uint8_t opcode, std::string_view json,
                     std::chrono::milliseconds timeout = kDefaultTimeout);
  // Request ids from 1 upward, unique per connection. Safe for concurrent use.
  uint64_t nextRequestId() override;
  // Requests that take a slot are kept to `window` in flight (64 until this
  // is called): then the helper never waits for a slot, so it keeps reading
  // and answers a PING however many requests hang. Safe for concurrent use.
  void limitInFlight(size_t window) override;
  // Whether the connection is lost: its replies ended (the stream broke or
  // was closed, a malformed reply, no answer to a PING) or a send failed.
  // Safe for concurrent use.
  bool broken() const override;

  // Closes the helper's standard input: the helper sees the end of input.
  void closeInput();
  // Frees the payload buffers kept for reuse (up to 32 MiB of them), for a
  // client that goes idle. Safe for concurrent use.
  void releaseBuffers();
  // Stops reading the helper's output and closes our end of it; when it
  // returns, the helper's writes fail. Replies already received stay
  // available. Waits for a caller that is reading to stop (one that waits on
  // its sink is not interrupted).
  // REQUIRES: not called concurrently with itself or the destructor.
  void closeOutput();
  // Waits for the child to exit (see ChildProcess::wait).
  Result<ExitStatus> wait(std::chrono::milliseconds timeout = kDefaultTimeout);
  // Ends the command and everything it started: closes its input, then
  // ChildProcess::stop(grace). Gives how the command itself ended.
  // REQUIRES: not called concurrently with wait() or itself.
  ExitStatus stop(std::chrono::milliseconds grace);
  // The child's pid, which is also its process group; -1 without a child.
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  // The first bytes read from the peer (up to kFirstBytesKept), as they came:
  // when they are no frame, what the transport wrote instead (docker's own
  // complaint on its standard output, say).
  // REQUIRES: no caller is awaiting a reply.
  std::string_view firstBytes() const { return firstBytes_; }
  static constexpr size_t kFirstBytesKept = 512;
  // The child at the other end, or null.
  ChildProcess* child() const { return child_.get(); }

 private:
  // What a caller waits for: one reply (or any, for receive()), and where
  // READ_DATA for it goes when it is streamed.
  struct Want {
    std::optional<uint64_t> id;
    DataSink* sink = nullptr;
    uint32_t maxData = 0;
    bool slot = false;  // not a reply: a free slot of the window, which it takes
  };
  // The frame being read. Its state outlives a reading caller that gives up,
  // so that the next one continues where it stopped.
  struct Incoming {
    enum class To : uint8_t { kMemory, kDrop, kSink };
    uint8_t header[frameHeaderSize];
    size_t headerGot = 0;
    bool started = false;  // the header is complete
    uint64_t id = 0;
    uint8_t op = 0;
    uint32_t length = 0;
    size_t got = 0;  // payload bytes consumed
    To to = To::kMemory;
    bool mine = false;       // the reply the reading caller waits for
    bool holdsSlot = false;  // its request holds a slot of the window
    Frame frame;             // kMemory
    // kSink, and a kSink turned kDrop after a failure:
    uint8_t dataHeader[dataHeaderSize];
    DataSink* sink = nullptr;
    uint32_t maxData = 0;
    bool spliceable = true;        // the sink's descriptor has not refused a splice
    DataReply reply;               // what the reading caller gets
    std::optional<Status> failed;  // or this, for a malformed data header
  };

  Connection(std::unique_ptr<ChildProcess> child, int toPeer, int fromPeer);
  Result<DataReply> take(const Want& want, std::chrono::milliseconds timeout);
  // After `requestId` was due at `due` with no reply: ETIMEDOUT when only it
  // is late, else the status that ends the connection.
  // REQUIRES: `lock` holds lock_; it is released on return.
  Status lateOrDead(std::unique_lock<std::mutex>& lock, uint64_t requestId,
                    std::chrono::steady_clock::time_point due, std::chrono::milliseconds timeout);
  // Ok when the helper answered a PING after `due` (one sent now, if none came).
  Status confirmAlive(std::chrono::steady_clock::time_point due, std::chrono::milliseconds timeout);
  Status takeSlot(std::chrono::steady_clock::time_point deadline);
  // REQUIRES: lock_ held.
  void releaseSlot();
  // Reads frames as the one reading caller until its own reply is complete
  // (Ok, with `out` filled), `deadline` passes (ETIMEDOUT) or the stream ends.
  Status lead(const Want& want, std::chrono::steady_clock::time_point& deadline,
              std::optional<Result<DataReply>>& out);
  Status startFrame(const Want& want);
  // A payload buffer: a recycled one of the same size when there is one.
  Bytes buffer(size_t length);
  void recycle(Bytes b);
  Status readPayload(std::chrono::steady_clock::time_point& deadline);
  Status streamData(std::chrono::steady_clock::time_point& deadline);
  Status sinkFailed(Status failure);
  // Finishes the frame: queues it, or gives it to the reading caller.
  void finishFrame(std::optional<Result<DataReply>>& out);
  // Refills inBuf_ (which must be drained), reading at most `limit` bytes.
  Status refill(std::chrono::steady_clock::time_point deadline, size_t limit);
  Result<size_t> readInput(std::span<uint8_t> into, std::chrono::steady_clock::time_point deadline);
  // readInput once fromChild_ blocks: one blocking read, interrupted by the
  // watchdog at the deadline; a thread that cannot be interrupted polls first.
  Result<size_t> readBlocking(std::span<uint8_t> into,
                              std::chrono::steady_clock::time_point deadline);
  // Keeps the first bytes read (see firstBytes()).
  void keepFirstBytes(std::span<const uint8_t> read);
  // After another wait in poll: a connection that has waited often enough
  // goes over to blocking reads, if this thread can be interrupted.
  void noteWait();
  Status waitInput(std::chrono::steady_clock::time_point deadline);
  Result<size_t> spliceInput(int target, size_t length,
                             std::chrono::steady_clock::time_point& deadline);
  // Whether a frame that just arrived is kept; sets readEnd_ when it is unasked-for.
  // REQUIRES: lock_ held.
  bool expected(uint64_t requestId);
  Status writeWithin(std::span<const uint8_t> first, std::span<const uint8_t> second,
                     std::chrono::milliseconds timeout);

  std::unique_ptr<ChildProcess> child_;
  int toChild_;        // non-blocking; guarded by writeLock_
  Status sendBroken_;  // a send that failed half-way; guarded by writeLock_
  int fromChild_;      // read by the caller that leads; non-blocking until blocking_
  bool fromPipe_;      // fromChild_ is a pipe, so data can be spliced out of it
  int wake_;           // eventfd that closeOutput() signals, or -1
  // Set (under lock_) when fromChild_ has been made blocking; from then on
  // the reader's reads are watched by it.
  std::unique_ptr<ReadWatchdog> watchdog_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> sendFailed_{false};  // sendBroken_ is set
  std::mutex writeLock_;
  mutable std::mutex lock_;
  std::condition_variable arrived_;
  // Guarded by lock_:
  std::deque<Frame> replies_;
  std::optional<Status> readEnd_;       // why the reply stream ended, once it has
  bool leading_ = false;                // a caller is reading from fromChild_
  std::optional<uint64_t> incomingId_;  // the request of the frame being read
  bool keepIncoming_ = true;            // false: that frame was abandoned meanwhile
  uint64_t nextId_ = 0;
  std::unordered_map<uint64_t, uint32_t> awaited_;    // replies due, per request id
  std::unordered_map<uint64_t, uint32_t> abandoned_;  // replies to drop, per request id
  bool checkIds_ = true;                              // false once sendRaw was used
  size_t window_ = maxInFlightLimit;                  // requests holding a slot at most
  size_t inFlight_ = 0;                               // requests holding a slot
  // HELLOs and PINGs sent and not yet answered, with their opcodes.
  std::unordered_map<uint64_t, uint8_t> slotless_;
  std::chrono::steady_clock::time_point lastPong_;  // when the last PONG came
  std::vector<Bytes> pool_;                         // payload buffers for reuse
  size_t pooledBytes_ = 0;
  // Owned by the caller that leads (handed over under lock_):
  Incoming in_;
  Bytes inBuf_;  // small frames and headers are read through it
  size_t inBegin_ = 0;
  size_t inEnd_ = 0;
  Bytes piece_;             // data on its way to a sink that cannot take a splice
  bool blocking_ = false;   // fromChild_ blocks, and watchdog_ is set
  size_t waits_ = 0;        // waits in poll for input so far
  std::string firstBytes_;  // see firstBytes(); filled by readInput
};

}  // namespace peekfs::client
