#include "session/server.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <utility>
#include <variant>

#include "files/errors.h"
#include "protocol/json.h"
#include "protocol/messages.h"
#include "session/hello.h"

namespace peekfs {

namespace {

bool takesSplicedData(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return false;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

}  // namespace

Server::Server(int out, Dispatch dispatch)
    : out_(out),
      dispatch_(dispatch),
      memory_(replyMemoryBudget),
      buffers_(replyMemoryBudget),
      staging_(stagingPipeCount, stagingPipeBytes),
      spliceOutput_(takesSplicedData(out)),
      idle_([this] { buffers_.release(); }),
      inFlight_(std::make_shared<Window>(static_cast<size_t>(maxInFlightLimit))),
      // Room for a full window of requests, the reader and the standby.
      workers_(static_cast<size_t>(maxInFlightLimit) + 2) {}

std::unique_ptr<Server> NewServer(int out) {
  return std::make_unique<Server>(out);
}

Status Server::Serve(int in) {
  return serve(in, false);
}

void Server::ServeThenExit(int in) {
  (void)serve(in, true);
  __builtin_unreachable();
}

Status Server::serve(int in, bool exitAtEnd) {
  exitAtEnd_ = exitAtEnd;
  auto input = std::make_shared<InputStream>(in);
  setInput(input);
  BufferedInput reader(*input, inputBufferSize);
  reader_ = &reader;
  if (exitAtEnd) {
    // A new thread would cost its start, and on a busy machine its wait for
    // a CPU, before the first request is even read.
    sessionThread(true);
    // The standby took the reading over while a request held this thread,
    // and another stands by now: the reader ends the process.
    for (;;) ::pause();
  }
  // The reader, on a thread of its own (this one waits for the end, which
  // a request that hangs must not delay), or here if none can be had. The
  // standby starts with the first request answered inline.
  workers_.submit([this] { sessionThread(true); });
  Status ended = role_.awaitEnd();
  reader_ = nullptr;
  idle_.stop();
  handles_.closeAllHandles();
  setInput(nullptr);
  return outcome(std::move(ended));
}

Status Server::outcome(Status ended) {
  if (ended.code() == Status::Code::kEndOfInput) return fatalOr(Status::Ok());
  return fatalOr(std::move(ended));
}

void Server::sessionThread(bool reading) {
  for (;;) {
    if (reading) {
      if (!readLoop()) return;  // the input ended
      reading = false;          // the role was taken over: stand by, unless another does
    } else {
      if (!role_.standBy()) return;  // the session ended, or another thread stands by
      // Never on this thread, which reads now: with no thread to be had, the
      // former reader stands by once its request ends.
      (void)workers_.trySubmit([this] { sessionThread(false); });
      reading = true;
    }
  }
}

bool Server::readLoop() {
  for (;;) {
    Result<Frame> frame = readFrameOrOutOfMemory(*reader_);
    if (!frame.ok()) {
      // The kernel closes the handles, and running requests are not awaited.
      if (exitAtEnd_) _exit(outcome(std::move(frame).status()).ok() ? 0 : 1);
      role_.end(std::move(frame).status());
      return false;
    }
    switch (frame->Opcode) {
      case opcode::kHello:
        try {
          handleHello(*frame);
        } catch (const std::bad_alloc&) {
          writeReply(frame->RequestID, fixedError(fixed::kOutOfMemory));
        }
        break;
      case opcode::kPing:
        writeReply(frame->RequestID, EmptyReply{opcode::kPong});
        break;
      case opcode::kPong:
        break;
      default:
        if (!hello_.load()) {
          writeReply(frame->RequestID, fixedError(fixed::kHelloRequired));
        } else if (!startRequest(std::move(*frame))) {
          return true;  // the standby took over the reading meanwhile
        }
    }
  }
}

bool Server::startRequest(Frame frame) {
  bool quick = isQuickRequest(frame.Opcode, frame.Payload.view());
  auto task = std::make_shared<Task>();
  std::shared_ptr<Window> window = admit(*task, std::move(frame));
  // The slot is freed once the worker is idle again, so the next request
  // reuses that worker rather than starting another.
  if (!quick &&
      workers_.trySubmit([this, task] { runTask(*task); }, [window] { window->release(); })) {
    return true;
  }
  // Quick, or no thread to be had for it: answered here.
  bool stillReading = runInline(*task);
  window->release();
  return stillReading;
}

bool Server::runInline(Task& task) {
  uint64_t token = role_.beginInline();
  if (!standbyStarted_.load(std::memory_order_relaxed)) startStandby();
  runTask(task);
  return role_.endInline(token);
}

void Server::startStandby() {
  // Tried again with the next inline request if no thread can be had now.
  if (workers_.trySubmit([this] { sessionThread(false); })) standbyStarted_.store(true);
}

void Server::handleHello(const Frame& frame) {
  if (hello_.load()) {
    writeReply(frame.RequestID, fixedError(fixed::kHelloRepeated));
    return;
  }
  auto outcome = negotiateHello(frame.Payload.view());
  if (auto* error = std::get_if<ErrorReply>(&outcome)) {
    writeReply(frame.RequestID, *error);
    return;
  }
  auto& accepted = std::get<HelloAccepted>(outcome);
  // No task exists before HELLO succeeds, so nothing holds the old window.
  inFlight_ = std::make_shared<Window>(accepted.windowSize);
  extensions_ = accepted.extensions;
  hello_.store(true);
  writeReply(frame.RequestID, controlReply(opcode::kHelloReply, accepted.reply));
}

Result<Frame> Server::readFrameOrOutOfMemory(BufferedInput& reader) {
  try {
    return readFrame(reader);
  } catch (const std::bad_alloc&) {
    // The payload could not be held, so the input is out of step: the end.
    return Status::System(ENOMEM, "read");
  }
}

std::shared_ptr<Window> Server::admit(Task& task, Frame frame) {
  std::shared_ptr<Window> window = inFlight_;
  window->acquire();  // a full window stops the reading of input
  // So does a spent memory budget: the payload counts until the task ends.
  task.memory = memory_.take(frame.Payload.size());
  task.frame = std::move(frame);
  idle_.busy();
  return window;
}

void Server::runTask(Task& task) {
  Reply reply = answer(task);
  writeReply(task.frame.RequestID, reply);
  // Give the memory back before the task counts as done, so that an idle
  // session has nothing left to hand back to the system.
  reply = Reply{};
  task.frame.Payload = Bytes();
  task.memory.release();
  idle_.done();
}

Reply Server::answer(Task& task) {
  try {
    RequestContext context{handles_, task.memory, &buffers_, spliceOutput_ ? &staging_ : nullptr,
                           extensions_};
    return dispatch_(task.frame.Opcode, task.frame.Payload.view(), context);
  } catch (const std::bad_alloc&) {
    return fixedError(fixed::kOutOfMemory);
  }
}

void Server::writeReply(uint64_t requestId, const Reply& reply) {
  if (out_ == kDiscardReplies) return;
  std::lock_guard lock(outLock_);
  Status written;
  try {
    written = peekfs::writeReply(out_, requestId, reply);
  } catch (const std::bad_alloc&) {
    // Only an ERROR body is encoded here, in a few bytes; without them the
    // request cannot be answered, and an unanswered request ends the session.
    written = Status::System(ENOMEM, "write");
  }
  fail(std::move(written));
}

void Server::fail(Status err) {
  if (err.ok()) return;
  std::call_once(fatalOnce_, [&] {
    {
      std::lock_guard lock(fatalLock_);
      fatalError_ = std::move(err);
    }
    std::lock_guard lock(inputLock_);
    if (input_) input_->close();
  });
}

Status Server::fatalOr(Status err) {
  std::lock_guard lock(fatalLock_);
  if (!fatalError_) return err;
  Status recorded = std::move(*fatalError_);
  fatalError_.reset();
  return recorded;
}

void Server::setInput(std::shared_ptr<InputStream> input) {
  std::lock_guard lock(inputLock_);
  input_ = std::move(input);
}

}  // namespace peekfs
