#include "session/server.h"

#include <utility>
#include <variant>

#include "files/errors.h"
#include "protocol/json.h"
#include "protocol/messages.h"
#include "session/dispatch.h"
#include "session/hello.h"

namespace peekfs {

Server::Server(int out)
    : out_(out),
      inFlight_(std::make_shared<Window>(static_cast<size_t>(maxInFlightLimit))),
      workers_(static_cast<size_t>(maxInFlightLimit)) {}

std::unique_ptr<Server> NewServer(int out) {
  return std::make_unique<Server>(out);
}

Status Server::Serve(int in) {
  auto input = std::make_shared<InputStream>(in);
  setInput(input);
  BufferedInput reader(*input, inputBufferSize);
  Status ended = readLoop(reader);
  handles_.closeAllHandles();
  setInput(nullptr);
  if (ended.code() == Status::Code::kEndOfInput) return fatalOr(Status::Ok());
  return fatalOr(std::move(ended));
}

Status Server::readLoop(BufferedInput& reader) {
  for (;;) {
    Result<Frame> frame = readFrame(reader);
    if (!frame.ok()) return std::move(frame).status();
    switch (frame->Opcode) {
      case opcode::kHello:
        handleHello(*frame);
        break;
      case opcode::kPing:
        writeReply(frame->RequestID, EmptyReply{opcode::kPong});
        break;
      case opcode::kPong:
        break;
      default:
        if (!hello_.load()) {
          writeReply(frame->RequestID,
                     fixedError(ErrorName::kEACCES, "HELLO is required before requests"));
        } else {
          startTask(std::move(*frame));
        }
    }
  }
}

void Server::handleHello(const Frame& frame) {
  if (hello_.load()) {
    writeReply(frame.RequestID, fixedError(ErrorName::kEPROTO, "HELLO was already completed"));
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
  hello_.store(true);
  writeReply(frame.RequestID, controlReply(opcode::kHelloReply, accepted.reply));
}

void Server::startTask(Frame frame) {
  std::shared_ptr<Window> window = inFlight_;
  window->acquire();  // a full window stops the reading of input
  auto shared = std::make_shared<Frame>(std::move(frame));
  // The slot is freed once the worker is idle again, so the next request
  // reuses that worker rather than starting another.
  workers_.submit([this, shared] { runTask(*shared); }, [window] { window->release(); });
}

void Server::runTask(const Frame& frame) {
  writeReply(frame.RequestID, dispatchRequest(frame.Opcode, frame.Payload.view(), handles_));
}

void Server::writeReply(uint64_t requestId, const Reply& reply) {
  std::lock_guard lock(outLock_);
  fail(peekfs::writeReply(out_, requestId, reply));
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
