#include "client/lib/connection.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/interrupt.h"
#include "base/io.h"
#include "protocol/endian.h"

namespace peekfs::client {
namespace {

// Replies are read through a buffer of this size; larger payloads bypass it.
constexpr size_t kInputBuffer = 64 * 1024;
// Without a wake-up descriptor, how often a waiting read looks for closeOutput().
constexpr int kClosePollMillis = 50;

// Payload buffers of at least kPooledSize bytes are kept for reuse, up to
// kPoolLimit bytes in all: a fresh large allocation is a fresh mapping from
// the allocator, whose every page faults on first use.
constexpr size_t kPooledSize = 64 * 1024;
constexpr size_t kPoolLimit = 32 << 20;

// Deadlines that run out here are reported as ETIMEDOUT system errors. take() has to tell them
// from other failures, because a time-out of one caller must not end the connection for the rest.
bool isTimeout(const Status& s) {
  return s.code() == Status::Code::kSystem && s.sysErrno() == ETIMEDOUT;
}

// HELLO and PING are answered by the helper's reading thread itself: they
// hold no slot of its window, and a helper that leaves one unanswered has
// stopped reading.
bool takesSlot(uint8_t op) {
  return op != opcode::kHello && op != opcode::kPing;
}

// A failed fstat counts as "not a pipe", which costs only the splice path in streamData().
bool isPipe(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// With the default action, writing to a helper that has exited would kill the whole process;
// ignored, the write fails with EPIPE and writeWithin() reports it. The setting is process-wide,
// so a handler the program has installed is left in place.
void ignoreBrokenPipeHere() {
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    signal(SIGPIPE, SIG_IGN);
  }
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::spawn(const std::vector<std::string>& argv,
                                                      const SpawnOptions& options) {
  ignoreBrokenPipeHere();
  Result<SpawnedChild> child = ChildProcess::spawn(argv, options);
  if (!child.ok()) return std::move(child).status();
  return over(child->toChild, child->fromChild, std::move(child->process));
}

// Takes over both descriptors: closeInput() closes toPeer and closeOutput() closes fromPeer. The
// child may be null, and then wait() and stop() return a default ExitStatus at once. O_NONBLOCK
// belongs to the open file description, so duplicates of these descriptors see it too.
std::unique_ptr<Connection> Connection::over(int toPeer, int fromPeer,
                                             std::unique_ptr<ChildProcess> child) {
  ignoreBrokenPipeHere();
  // Sends wait in poll, so that they can give up at their deadline.
  (void)fcntl(toPeer, F_SETFL, fcntl(toPeer, F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<Connection>(new Connection(std::move(child), toPeer, fromPeer));
}

// If eventfd fails, wake_ is negative and waitInput() falls back to polling in steps of
// kClosePollMillis. Reads start out non-blocking; noteWait() may change that later.
Connection::Connection(std::unique_ptr<ChildProcess> child, int toPeer, int fromPeer)
    : child_(std::move(child)),
      toChild_(toPeer),
      fromChild_(fromPeer),
      fromPipe_(isPipe(fromPeer)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      inBuf_(Bytes::Uninitialized(kInputBuffer)) {
  (void)fcntl(fromChild_, F_SETFL, fcntl(fromChild_, F_GETFL) | O_NONBLOCK);
}

// The reader polls wake_, so that descriptor is closed only after closeOutput() has waited for the
// reader to stop.
Connection::~Connection() {
  closeOutput();
  closeInput();
  // The child's destructor ends it and its group if it still runs.
  child_.reset();
  closeQuietly(wake_);
}

// Books one reply against the requests still due, with lock_ held by the caller. Counts are kept
// because an id may be sent more than once: if 7 was sent twice and one of the two was abandoned,
// the first reply to 7 is kept, the second is dropped, and a third sets readEnd_. A false result
// therefore means either "drop it" or "the stream is over", and startFrame() looks at readEnd_ to
// tell which.
bool Connection::expected(uint64_t requestId) {
  if (!checkIds_) return true;
  auto take = [&](std::unordered_map<uint64_t, uint32_t>& due) {
    auto it = due.find(requestId);
    if (it == due.end()) return false;
    if (--it->second == 0) due.erase(it);
    return true;
  };
  if (take(awaited_)) return true;
  if (!take(abandoned_)) {
    // Keeping what nobody asked for would let the helper fill our memory.
    readEnd_ = Status::Invalid("reply to request " + std::to_string(requestId) +
                               ", which was never sent or was already answered");
  }
  return false;
}

// Writes both parts completely or returns an error, in which case some of the bytes may already be
// out. Callers hold writeLock_, so frames do not mix.
Status Connection::writeWithin(std::span<const uint8_t> first, std::span<const uint8_t> second,
                               std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // One writev for both parts, so that the helper wakes once per frame.
  while (!first.empty() || !second.empty()) {
    iovec iov[2] = {{const_cast<uint8_t*>(first.data()), first.size()},
                    {const_cast<uint8_t*>(second.data()), second.size()}};
    int parts = first.empty() ? 1 : 2;
    ssize_t n = ::writev(toChild_, first.empty() ? iov + 1 : iov, parts);
    if (n > 0) {
      auto done = static_cast<size_t>(n);
      // A short write may end in either part. With 13 bytes in first and 100 in second, a result
      // of 50 uses up the 13 and takes 37 from second, leaving 63 for the next round.
      size_t fromFirst = std::min(done, first.size());
      first = first.subspan(fromFirst);
      second = second.subspan(done - fromFirst);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return Status::System(errno, "write");
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Status::System(ETIMEDOUT, "the helper takes no more input");
    pollfd p{toChild_, POLLOUT, 0};
    // The cast above rounds down, so one millisecond is added: with 2.7 ms left, poll gets 3
    // instead of waking early. The cap keeps a very long time-out within an int.
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30))) < 0 &&
        errno != EINTR) {
      return Status::System(errno, "poll");
    }
  }
  return Status::Ok();
}

// Waits for a slot first and then writes, each step with the full timeout. After an OK the request
// is registered, and its reply has to be collected or given up with abandon().
Status Connection::send(uint64_t requestId, uint8_t op, std::span<const uint8_t> payload,
                        std::chrono::milliseconds timeout) {
  if (payload.size() > maxFramePayload) return Status::Limit(std::string(outgoingLimitMessage));
  uint8_t header[frameHeaderSize];
  putU32BE(header, static_cast<uint32_t>(payload.size()));
  putU64BE(header + 4, requestId);
  header[12] = op;
  const bool slot = takesSlot(op);
  // The slot is awaited before writeLock_ is taken. Waiting with the lock held would block a PING,
  // which needs no slot, and closeInput().
  if (slot) {
    Status free = takeSlot(std::chrono::steady_clock::now() + timeout);
    if (!free.ok()) return free;
  }
  std::lock_guard lock(writeLock_);
  Status refused = toChild_ < 0 ? Status::Closed("input of the helper is closed") : sendBroken_;
  {
    std::lock_guard replies(lock_);
    if (!refused.ok()) {
      // Nothing was sent, so no reply will ever give this slot back.
      if (slot) releaseSlot();
      return refused;
    }
    ++awaited_[requestId];  // before the reply can arrive
    // Remembered until the reply's header arrives, so that startFrame() does not release a slot
    // that was never taken, and lateOrDead() recognises a reader that is stuck.
    if (!slot) slotless_.emplace(requestId, op);
  }
  Status s = writeWithin(header, payload, timeout);
  // A frame cut short leaves the helper's input out of step for good.
  if (!s.ok()) {
    sendBroken_ = s;
    sendFailed_.store(true);
  }
  return s;
}

Status Connection::send(uint64_t requestId, uint8_t op, std::string_view payload,
                        std::chrono::milliseconds timeout) {
  return send(requestId, op,
              std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()), timeout);
}

// The bytes need not be whole frames, so the ids in them are unknown. Checking of reply ids is
// therefore switched off from here on, and with it the limit on requests in flight.
Status Connection::sendRaw(std::span<const uint8_t> bytes) {
  std::lock_guard lock(writeLock_);
  if (toChild_ < 0) return Status::Closed("input of the helper is closed");
  {
    std::lock_guard replies(lock_);
    checkIds_ = false;
  }
  return writeWithin(bytes, {}, kDefaultTimeout);
}

// Goes through take(), so that a caller waiting for a slot also reads replies if nobody else does;
// otherwise no slot might ever come free. With no time left it still gets a slot that is free
// right now.
Status Connection::takeSlot(std::chrono::steady_clock::time_point deadline) {
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  Want slot;
  slot.slot = true;
  Result<DataReply> free = take(slot, std::max(left, std::chrono::milliseconds(0)));
  return free.ok() ? Status::Ok() : std::move(free).status();
}

// Called with lock_ held. Waiters of different kinds share arrived_, so they are all woken and
// look for themselves.
void Connection::releaseSlot() {
  if (inFlight_ > 0) --inFlight_;
  arrived_.notify_all();
}

// A window of 0 would block requests for good, hence the minimum of 1. Shrinking it cancels
// nothing: with 6 in flight and a new window of 4, the next request waits until three replies have
// come.
void Connection::limitInFlight(size_t window) {
  std::lock_guard lock(lock_);
  window_ = std::max<size_t>(window, 1);
  arrived_.notify_all();
}

// sendFailed_ is an atomic copy of the fact that sendBroken_ is set, so this check need not wait
// behind a writer that holds writeLock_.
bool Connection::broken() const {
  if (sendFailed_.load()) return true;
  std::lock_guard lock(lock_);
  return readEnd_.has_value();
}

// Finds out whether the helper still reads, after a request ran out of time. The PING may use the
// full timeout again. If it goes unanswered, take() ends in lateOrDead(), which sends no second
// PING for a PING, so the recursion stops there.
Status Connection::confirmAlive(std::chrono::steady_clock::time_point since,
                                std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(lock_);
    if (readEnd_) return *readEnd_;
    // Another caller's PING came back after this request was due.
    if (lastPong_ >= since) return Status::Ok();
  }
  uint64_t id = nextRequestId();
  if (Status s = send(id, opcode::kPing, std::span<const uint8_t>(), timeout); !s.ok()) return s;
  Result<DataReply> pong = take(Want{id}, timeout);
  return pong.ok() ? Status::Ok() : std::move(pong).status();
}

// Gives up one reply in whichever state it is: already queued, still due, or being read at this
// moment. A reply still due moves to abandoned_ instead of being forgotten, since expected() would
// otherwise take its late arrival for a protocol error and end the connection.
void Connection::abandon(uint64_t requestId) {
  std::lock_guard lock(lock_);
  auto queued = std::find_if(replies_.begin(), replies_.end(),
                             [&](const Frame& f) { return f.RequestID == requestId; });
  if (queued != replies_.end()) {
    replies_.erase(queued);
    return;
  }
  auto it = awaited_.find(requestId);
  if (it != awaited_.end()) {
    if (--it->second == 0) awaited_.erase(it);
    ++abandoned_[requestId];
    return;
  }
  // Its reply may be the one being read: then it is dropped once complete.
  if (incomingId_ == requestId) keepIncoming_ = false;
}

uint64_t Connection::nextRequestId() {
  std::lock_guard lock(lock_);
  return ++nextId_;
}

// Without an id it takes the oldest queued frame or the next one that comes. As there is no sink,
// startFrame() keeps the reply in memory, so `other` is set here.
Result<Frame> Connection::receive(std::chrono::milliseconds timeout) {
  Result<DataReply> r = take(Want{}, timeout);
  if (!r.ok()) return std::move(r).status();
  return std::move(*r->other);
}

Result<Frame> Connection::await(uint64_t requestId, std::chrono::milliseconds timeout) {
  Result<DataReply> r = take(Want{requestId}, timeout);
  if (!r.ok()) return std::move(r).status();
  return std::move(*r->other);
}

// The sink gets the data straight from the descriptor if this caller is the one that reads its
// reply. Otherwise the reply comes back in `other`, as does one whose opcode is not kReadData or
// that is too short for a data header.
Result<DataReply> Connection::awaitData(uint64_t requestId, std::chrono::milliseconds timeout,
                                        uint32_t maxData, DataSink& sink) {
  Result<DataReply> r = take(Want{requestId, &sink, maxData}, timeout);
  if (!r.ok() || !r->other) return r;
  // A reply that was read while another was awaited waited in memory.
  Frame frame = std::move(*r->other);
  Result<DataReply> delivered = deliverData(frame, maxData, sink);
  // What is left of the payload goes to the pool, where buffer() can find it for a later reply of
  // the same size.
  recycle(std::move(frame.Payload));
  return delivered;
}

// The timeout covers only the wait for the reply; sending runs under the default of send().
Result<Frame> Connection::call(uint8_t op, std::string_view json,
                               std::chrono::milliseconds timeout) {
  uint64_t id = nextRequestId();
  if (Status s = send(id, op, json); !s.ok()) return s;
  return await(id, timeout);
}

// The one place where callers wait, for a free slot, for a given reply or for any reply. Each
// round first looks at what is there already; failing that, the caller becomes the reader if there
// is none, or else sleeps on arrived_. A reader leaves the role after its own reply, an error or a
// time-out, and wakes the others so that one of them takes over.
Result<DataReply> Connection::take(const Want& want, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(lock_);
  for (;;) {
    if (want.slot) {
      if (readEnd_) return *readEnd_;
      // With id checks off, replies no longer give slots back, so the window must not hold anyone
      // up.
      if (inFlight_ < window_ || !checkIds_) {
        ++inFlight_;
        return DataReply{};
      }
    } else {
      // The queue is searched before readEnd_ is looked at: replies that came before the stream
      // ended are still handed out.
      auto match = std::find_if(replies_.begin(), replies_.end(), [&](const Frame& f) {
        return !want.id || f.RequestID == *want.id;
      });
      if (match != replies_.end()) {
        DataReply reply;
        reply.other = std::move(*match);
        replies_.erase(match);
        return reply;
      }
      if (readEnd_) return *readEnd_;
    }
    if (!leading_) {
      leading_ = true;
      // Reading must not hold lock_, since senders and other waiters need it meanwhile. leading_
      // keeps them from reading at the same time.
      lock.unlock();
      std::optional<Result<DataReply>> mine;
      Status s = lead(want, deadline, mine);
      lock.lock();
      leading_ = false;
      bool timedOut = isTimeout(s);
      // A time-out is not stored: a half-read frame stays in in_, and the next reader carries on
      // from that byte.
      if (!s.ok() && !timedOut && !readEnd_) readEnd_ = s;
      // Whoever waits next reads on.
      arrived_.notify_all();
      if (mine) return std::move(*mine);
      if (!timedOut) continue;
    } else if (arrived_.wait_until(lock, deadline) != std::cv_status::timeout) {
      continue;
    }
    // lead() moves the deadline forward by the time the sink took, so the check uses the updated
    // value.
    if (std::chrono::steady_clock::now() < deadline) continue;
    if (want.slot) {
      return Status::System(ETIMEDOUT, "no free request slot in time: all " +
                                           std::to_string(window_) +
                                           " are held by requests the helper has not answered");
    }
    if (!want.id) return Status::System(ETIMEDOUT, "no reply in time");
    return lateOrDead(lock, *want.id, deadline, timeout);
  }
}

// Decides whether only this request is late or the helper is dead. Entered with lock_ held and
// left with it released, so take() has to return straight away. If the PING is answered, only this
// caller fails and the connection goes on; if not, readEnd_ is set and the other waiters fail too.
Status Connection::lateOrDead(std::unique_lock<std::mutex>& lock, uint64_t requestId,
                              std::chrono::steady_clock::time_point due,
                              std::chrono::milliseconds timeout) {
  // A HELLO or PING left unanswered: the helper no longer reads.
  auto slotless = slotless_.find(requestId);
  bool readerStuck = slotless != slotless_.end();
  // Read before unlocking, because the reader may erase the entry as soon as the lock is free.
  bool ping = readerStuck && slotless->second == opcode::kPing;
  lock.unlock();
  abandon(requestId);  // its slot stays taken until the late reply is dropped
  if (!readerStuck) {
    Status alive = confirmAlive(due, timeout);
    if (alive.ok()) return Status::System(ETIMEDOUT, "no reply in time");
    if (!isTimeout(alive)) return alive;
  }
  lock.lock();
  // The first recorded reason stays; a later one would only hide the cause.
  if (!readEnd_) {
    readEnd_ = Status::System(ETIMEDOUT, ping ? "no reply from the helper in time, "
                                                "not even to a PING"
                                              : "no reply from the helper in time");
  }
  arrived_.notify_all();
  Status dead = *readEnd_;
  lock.unlock();
  return dead;
}

// Runs the frame parser until the caller's own reply is complete or a read fails. Its position
// lives in in_, so a header or payload may arrive in pieces of any size and be finished by another
// caller. An empty payload needs no further read, as got and length are both 0 once the header is
// in.
Status Connection::lead(const Want& want, std::chrono::steady_clock::time_point& deadline,
                        std::optional<Result<DataReply>>& out) {
  for (;;) {
    if (!in_.started) {
      if (inBegin_ == inEnd_) {
        Status s = refill(deadline, inBuf_.size());
        // An end between two frames is a normal end of input; inside a header it means a frame was
        // cut short.
        if (s.code() == Status::Code::kEndOfInput && in_.headerGot > 0) {
          return Status::UnexpectedEnd();
        }
        if (!s.ok()) return s;
      }
      size_t n = std::min(inEnd_ - inBegin_, frameHeaderSize - in_.headerGot);
      std::memcpy(in_.header + in_.headerGot, inBuf_.data() + inBegin_, n);
      inBegin_ += n;
      in_.headerGot += n;
      if (in_.headerGot < frameHeaderSize) continue;
      if (Status s = startFrame(want); !s.ok()) return s;
    } else if (in_.got < in_.length) {
      Status s = in_.to == Incoming::To::kSink ? streamData(deadline) : readPayload(deadline);
      if (s.code() == Status::Code::kEndOfInput && in_.got > 0) return Status::UnexpectedEnd();
      if (!s.ok()) {
        // The sink goes away with its caller: the rest of its reply is dropped.
        if (in_.to == Incoming::To::kSink) in_.to = Incoming::To::kDrop;
        // The caller is leaving, so the frame no longer belongs to it. One kept in memory can
        // still be completed and queued.
        in_.mine = false;
        return s;
      }
    }
    if (in_.started && in_.got == in_.length) {
      finishFrame(out);
      // A reply that came frees a slot for a caller that waits for one.
      if (out || want.slot) return Status::Ok();
    }
  }
}

// Reads the header, which holds a 4-byte length, an 8-byte id and the opcode, and decides where
// the payload goes: dropped, to the caller's sink, or into memory. The length is checked before a
// buffer is allocated from it.
Status Connection::startFrame(const Want& want) {
  in_.length = getU32BE(in_.header);
  if (in_.length > maxFramePayload) return Status::Limit(std::string(incomingLimitMessage));
  in_.id = getU64BE(in_.header + 4);
  in_.op = in_.header[12];
  in_.got = 0;
  in_.mine = !want.slot && (!want.id || *want.id == in_.id);
  {
    std::lock_guard lock(lock_);
    bool keep = expected(in_.id);
    if (readEnd_) return *readEnd_;
    // The reply to a HELLO or PING has an entry in slotless_ and frees no slot.
    in_.holdsSlot = checkIds_ && slotless_.erase(in_.id) == 0;
    keepIncoming_ = keep;
    // Set under the same lock in which expected() took the id off the lists, so that abandon() on
    // another thread finds the request in one place or the other.
    incomingId_ = in_.id;
    in_.started = true;
  }
  if (!keepIncoming_) {
    in_.to = Incoming::To::kDrop;
    in_.mine = false;
  } else if (in_.mine && want.sink != nullptr && in_.op == opcode::kReadData &&
             in_.length >= dataHeaderSize) {
    in_.to = Incoming::To::kSink;
    in_.sink = want.sink;
    in_.maxData = want.maxData;
    in_.reply = DataReply{};
  } else {
    in_.to = Incoming::To::kMemory;
    in_.frame.RequestID = in_.id;
    in_.frame.Opcode = in_.op;
    in_.frame.Payload = buffer(in_.length);
  }
  return Status::Ok();
}

// Only an exact size matches, since the payload's size is also the frame's length. The contents
// are left over or uninitialised; readPayload() overwrites them fully before the frame is handed
// out.
Bytes Connection::buffer(size_t length) {
  if (length >= kPooledSize) {
    std::lock_guard lock(lock_);
    auto fits = std::find_if(pool_.begin(), pool_.end(),
                             [&](const Bytes& b) { return b.size() == length; });
    if (fits != pool_.end()) {
      Bytes b = std::move(*fits);
      pool_.erase(fits);
      pooledBytes_ -= length;
      return b;
    }
  }
  return Bytes::Uninitialized(length);
}

void Connection::releaseBuffers() {
  // Declared outside the locked block, so the memory is freed after lock_ is released.
  std::vector<Bytes> released;
  {
    std::lock_guard lock(lock_);
    released.swap(pool_);
    pooledBytes_ = 0;
  }
}

// At most one old buffer is evicted for a new one. With 31 MiB pooled, the oldest being 1 MiB, a 4
// MiB buffer does not fit even after the eviction (30 + 4 > 32), so it is freed and 30 MiB stay.
void Connection::recycle(Bytes b) {
  if (b.size() < kPooledSize) return;
  std::lock_guard lock(lock_);
  if (pooledBytes_ + b.size() > kPoolLimit) {
    if (pool_.empty()) return;
    // The newest sizes are the likeliest to come again.
    pooledBytes_ -= pool_.front().size();
    pool_.erase(pool_.begin());
    if (pooledBytes_ + b.size() > kPoolLimit) return;
  }
  pooledBytes_ += b.size();
  pool_.push_back(std::move(b));
}

// Does one step and returns; lead() calls again until the payload is complete. If 10 KiB of a 200
// KiB payload came in with the header, they are copied first, then the rest is read straight into
// the payload until less than 64 KiB remain, which go through the buffer.
Status Connection::readPayload(std::chrono::steady_clock::time_point& deadline) {
  size_t left = in_.length - in_.got;
  if (inBegin_ == inEnd_) {
    // A large remainder skips the buffer: one copy fewer.
    if (in_.to == Incoming::To::kMemory && left >= inBuf_.size()) {
      // The span ends with this payload, so no byte of the next frame is read into it.
      Result<size_t> n = readInput(in_.frame.Payload.span().subspan(in_.got), deadline);
      if (!n.ok()) return std::move(n).status();
      if (*n == 0) return Status::EndOfInput();
      in_.got += *n;
      return Status::Ok();
    }
    if (Status s = refill(deadline, inBuf_.size()); !s.ok()) return s;
  }
  size_t n = std::min(inEnd_ - inBegin_, left);
  if (in_.to == Incoming::To::kMemory) {
    std::memcpy(in_.frame.Payload.data() + in_.got, inBuf_.data() + inBegin_, n);
  }
  inBegin_ += n;
  in_.got += n;
  return Status::Ok();
}

// Returns OK because the connection itself is fine: the failure travels in the reply, and the
// remaining payload still has to be read to reach the next header.
Status Connection::sinkFailed(Status failure) {
  in_.reply.sinkFailure = std::move(failure);
  in_.to = Incoming::To::kDrop;  // the rest is read and dropped
  return Status::Ok();
}

Status Connection::streamData(std::chrono::steady_clock::time_point& deadline) {
  using Clock = std::chrono::steady_clock;
  if (in_.got < dataHeaderSize) {
    if (inBegin_ == inEnd_) {
      if (Status s = refill(deadline, inBuf_.size()); !s.ok()) return s;
    }
    size_t n = std::min(inEnd_ - inBegin_, dataHeaderSize - in_.got);
    std::memcpy(in_.dataHeader + in_.got, inBuf_.data() + inBegin_, n);
    inBegin_ += n;
    in_.got += n;
    if (in_.got < dataHeaderSize) return Status::Ok();
    Result<uint32_t> length = checkDataHeader(in_.dataHeader, in_.length, in_.maxData);
    if (!length.ok()) {
      in_.failed = std::move(length).status();
      in_.to = Incoming::To::kDrop;
      return Status::Ok();
    }
    in_.reply.length = *length;
    in_.reply.endOfFile = in_.dataHeader[4] != 0;
    return Status::Ok();
  }
  size_t left = in_.length - in_.got;
  // Time spent waiting on the sink is not the helper's.
  auto sinkWrite = [&](std::span<const uint8_t> data) {
    auto start = Clock::now();
    Status s = in_.sink->write(data);
    deadline += Clock::now() - start;
    return s;
  };
  if (inBegin_ < inEnd_) {
    size_t n = std::min({inEnd_ - inBegin_, left, kDataPiece});
    Status s = sinkWrite({inBuf_.data() + inBegin_, n});
    inBegin_ += n;
    in_.got += n;
    return s.ok() ? Status::Ok() : sinkFailed(std::move(s));
  }
  int target = fromPipe_ && in_.spliceable ? in_.sink->spliceTarget() : -1;
  if (target >= 0) {
    Result<size_t> n = spliceInput(target, left, deadline);
    if (n.ok()) {
      if (*n == 0) return Status::EndOfInput();
      in_.got += *n;
      auto start = Clock::now();  // the sink may wait for room of its own
      in_.sink->spliced(*n);
      deadline += Clock::now() - start;
      return Status::Ok();
    }
    if (n.status().code() != Status::Code::kSystem) return std::move(n).status();
    int err = n.status().sysErrno();
    if (err == ETIMEDOUT) return std::move(n).status();
    // The target takes no splice (a terminal, a file opened for appending):
    // it gets the data through write().
    if (err != EINVAL) return sinkFailed(std::move(n).status());
    in_.spliceable = false;
    return Status::Ok();
  }
  if (piece_.empty()) piece_ = Bytes::Uninitialized(kDataPiece);
  std::span<uint8_t> into = piece_.span().first(std::min(left, kDataPiece));
  Result<size_t> n = readInput(into, deadline);
  if (!n.ok()) return std::move(n).status();
  if (*n == 0) return Status::EndOfInput();
  in_.got += *n;
  Status s = sinkWrite(into.first(*n));
  return s.ok() ? Status::Ok() : sinkFailed(std::move(s));
}

// Hands the finished frame to this caller through `out`, queues it for another, or drops it. The
// slot is freed and a PONG noted in any case, even if nobody wants the reply any more.
void Connection::finishFrame(std::optional<Result<DataReply>>& out) {
  // Resets the parser, so that the next header starts at its first byte.
  Incoming done = std::exchange(in_, Incoming{});
  std::lock_guard lock(lock_);
  if (done.holdsSlot) releaseSlot();
  if (done.op == opcode::kPong) lastPong_ = std::chrono::steady_clock::now();
  bool keep = keepIncoming_;
  keepIncoming_ = true;
  incomingId_.reset();
  if (!done.mine || !keep) {
    if (done.to == Incoming::To::kMemory && keep) {
      replies_.push_back(std::move(done.frame));
      arrived_.notify_all();
    }
    return;
  }
  if (done.failed) {
    out = std::move(*done.failed);
  } else if (done.to == Incoming::To::kMemory) {
    DataReply reply;
    reply.other = std::move(done.frame);
    out = std::move(reply);
  } else {
    out = std::move(done.reply);
  }
}

// Called only with the buffer used up, as it overwrites from the start. On failure both ends stay
// equal, so the buffer still counts as empty.
Status Connection::refill(std::chrono::steady_clock::time_point deadline, size_t limit) {
  Result<size_t> n = readInput(inBuf_.span().first(limit), deadline);
  if (!n.ok()) return std::move(n).status();
  if (*n == 0) return Status::EndOfInput();
  inBegin_ = 0;
  inEnd_ = *n;
  return Status::Ok();
}

// Keeps the first bytes the helper ever sent, up to kFirstBytesKept. The early return also keeps
// the subtraction below from wrapping around.
void Connection::keepFirstBytes(std::span<const uint8_t> read) {
  if (firstBytes_.size() >= kFirstBytesKept) return;
  size_t keep = std::min(read.size(), kFirstBytesKept - firstBytes_.size());
  firstBytes_.append(reinterpret_cast<const char*>(read.data()), keep);
}

// Returns 0 at the end of input. It tries the read first and polls only when nothing is there, so
// data that has already arrived costs a single call.
Result<size_t> Connection::readInput(std::span<uint8_t> into,
                                     std::chrono::steady_clock::time_point deadline) {
  if (blocking_) return readBlocking(into, deadline);
  for (;;) {
    if (closing_.load()) return Status::Closed("read on closed input");
    ssize_t n = ::read(fromChild_, into.data(), into.size());
    if (n >= 0) {
      keepFirstBytes(into.first(static_cast<size_t>(n)));
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Status::System(errno, "read");
    if (Status s = waitInput(deadline); !s.ok()) return s;
    noteWait();
    if (blocking_) return readBlocking(into, deadline);
  }
}

// Switches a connection that often waits to blocking reads, which need no poll before each read.
// The first seven waits change nothing, the eighth tries; if this thread cannot be interrupted,
// the sixteenth tries again.
void Connection::noteWait() {
  // A short session (a ping, one STAT) never starts the watchdog's thread.
  constexpr size_t kWaitsBeforeBlocking = 8;
  if (++waits_ < kWaitsBeforeBlocking || waits_ % kWaitsBeforeBlocking != 0) return;
  if (!interruptibleHere()) return;
  // The watchdog must exist before the descriptor becomes blocking: without it nothing would end a
  // read at its deadline.
  std::unique_ptr<ReadWatchdog> watchdog = ReadWatchdog::start();
  if (!watchdog) {
    waits_ = 0;  // tried again a while later
    return;
  }
  int flags = fcntl(fromChild_, F_GETFL);
  if (flags < 0 || fcntl(fromChild_, F_SETFL, flags & ~O_NONBLOCK) != 0) return;
  // closeOutput() looks at watchdog_ under this lock, possibly from another thread.
  std::lock_guard lock(lock_);
  watchdog_ = std::move(watchdog);
  blocking_ = true;
}

// Reads with the watchdog armed to break the call at the deadline or on closeOutput(). An
// interrupted read shows up as EINTR, and the next round finds out which of the two it was.
Result<size_t> Connection::readBlocking(std::span<uint8_t> into,
                                        std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  const bool interruptible = interruptibleHere();
  for (;;) {
    if (closing_.load()) return Status::Closed("read on closed input");
    Clock::time_point now = Clock::now();
    const bool watched = interruptible && now < deadline;
    if (watched) {
      watchdog_->enter(deadline);
      // closeOutput() sets closing_ before it looks for a reader to interrupt.
      if (closing_.load()) {
        watchdog_->leave();
        return Status::Closed("read on closed input");
      }
    } else if (Status s = waitInput(interruptible ? now : deadline); !s.ok()) {
      // Polled first: by a thread that cannot be interrupted, or past the
      // deadline, when only what is there already is read.
      return s;
    }
    ssize_t n = ::read(fromChild_, into.data(), into.size());
    // Saved at once, because leave() may change errno.
    int err = errno;
    if (watched) watchdog_->leave();
    if (n >= 0) {
      keepFirstBytes(into.first(static_cast<size_t>(n)));
      return static_cast<size_t>(n);
    }
    if (err == EINTR) continue;  // the time-out and closeOutput() are looked at above
    if (err != EAGAIN && err != EWOULDBLOCK) return Status::System(err, "read");
    // The descriptor was made non-blocking again behind our back.
    if (Status s = waitInput(deadline); !s.ok()) return s;
  }
}

namespace {

// Milliseconds left until `deadline`, rounded up, for poll.
int millisUntil(std::chrono::steady_clock::time_point deadline) {
  // A negative value would make poll wait forever, so a deadline already past becomes 0. Rounding
  // up keeps a remainder below one millisecond from turning into a run of polls that do not wait.
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
}

}  // namespace

// Data that is there counts even after the deadline, since the clock is checked only after poll.
// Nothing here reads the eventfd empty, so once closeOutput() has written to it, later polls
// return at once as well.
Status Connection::waitInput(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd fds[2] = {{fromChild_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int ms = millisUntil(deadline);
    // Without a wake-up descriptor, look for closeOutput() now and then.
    if (wake_ < 0) ms = std::min(ms, kClosePollMillis);
    int r = ::poll(fds, wake_ >= 0 ? 2 : 1, ms);
    if (r < 0 && errno != EINTR) return Status::System(errno, "poll");
    if (closing_.load()) return Status::Closed("read on closed input");
    // Any event will do: a hang-up also has to reach read(), which then reports the end of input.
    if (r > 0 && fds[0].revents != 0) return Status::Ok();
    if (std::chrono::steady_clock::now() >= deadline) {
      return Status::System(ETIMEDOUT, "no reply in time");
    }
  }
}

Result<size_t> Connection::spliceInput(int target, size_t length,
                                       std::chrono::steady_clock::time_point& deadline) {
  using Clock = std::chrono::steady_clock;
  // Whether the helper's pipe is known to hold data: then a splice that
  // cannot go on is waiting for the target. The two waits are kept apart
  // because a target with room would end every wait for both at once, and
  // waiting for a slow helper would spin.
  bool inputThere = false;
  for (;;) {
    if (closing_.load()) return Status::Closed("read on closed input");
    ssize_t n =
        ::splice(fromChild_, nullptr, target, nullptr, length, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Status::System(errno, "write");
    if (!inputThere) {
      if (Status s = waitInput(deadline); !s.ok()) return s;
      inputThere = true;
      continue;
    }
    // The time-out is for the helper only: the time the target takes does
    // not count against it.
    auto start = Clock::now();
    pollfd out[2] = {{target, POLLOUT, 0}, {wake_, POLLIN, 0}};
    while (::poll(out, wake_ >= 0 ? 2 : 1, wake_ >= 0 ? -1 : kClosePollMillis) <= 0 &&
           !closing_.load()) {
    }
    deadline += Clock::now() - start;
  }
}

// Waits for a frame being written, then closes, so the helper never sees half a frame because of
// this call. Replies can still be read afterwards; new sends are refused with a Closed status.
void Connection::closeInput() {
  std::lock_guard lock(writeLock_);
  // A socket may have other descriptors: only a shutdown is seen as the end.
  if (toChild_ >= 0) (void)::shutdown(toChild_, SHUT_WR);
  closeQuietly(toChild_);
  toChild_ = -1;
}

void Connection::closeOutput() {
  std::unique_lock lock(lock_);
  if (fromChild_ < 0) return;
  closing_.store(true);
  if (wake_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  if (watchdog_) watchdog_->interruptNow();
  // The caller that reads stops at its next wait; only then is our end of
  // the pipe really closed, so that the helper's next write fails.
  arrived_.wait(lock, [&] { return !leading_; });
  closeQuietly(fromChild_);
  fromChild_ = -1;
  // Replies already queued can still be collected, as take() searches them before it looks at
  // readEnd_.
  if (!readEnd_) readEnd_ = Status::Closed("read on closed input");
  arrived_.notify_all();
}

Result<ExitStatus> Connection::wait(std::chrono::milliseconds timeout) {
  if (!child_) return ExitStatus{};
  return child_->wait(timeout);
}

// The helper's input is closed first, so that one which quits at the end of its input can do so by
// itself.
ExitStatus Connection::stop(std::chrono::milliseconds grace) {
  closeInput();
  if (!child_) return ExitStatus{};
  return child_->stop(grace);
}

}  // namespace peekfs::client
