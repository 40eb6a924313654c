/*
 * Collects output in a buffer and writes it to a descriptor, remembering the first failure so that
 * later writes are refused. Text, names and fields all pass through text(), and both flush() and
 * raw() end in write(), the one place that touches the descriptor. The reporting functions bypass
 * the buffer and go straight to standard error.
 */
#include "client/cli/output.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "base/io.h"
#include "client/lib/escape.h"

namespace peekfs::cli {
namespace {

constexpr size_t kFlushAt = 64 * 1024;

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

Output::Output(int fd) : fd_(fd), terminal_(client::isTerminal(fd)) {}

void Output::name(std::string_view s) {
  if (!terminal_) return text(s);
  text(client::quoteName(s));
}

void Output::field(std::string_view s) {
  if (!terminal_) return text(s);
  text(client::escapeText(s));
}

void Output::text(std::string_view s) {
  buffer_.append(s);
  // The status can be dropped because write() keeps it in failure_, where later calls find it.
  if (buffer_.size() >= kFlushAt) (void)flush();
}

Status Output::raw(std::span<const uint8_t> data) {
  // Buffered text goes first, or `data` would overtake it.
  if (Status s = flush(); !s.ok()) return s;
  return write(data);
}

Status Output::flush() {
  Status s = write(bytesOf(buffer_));
  // Cleared even after a failure: the text is lost, but the buffer cannot keep growing.
  buffer_.clear();
  return s;
}

Status Output::write(std::span<const uint8_t> data) {
  if (failed()) return failure_;
  if (data.empty()) return Status::Ok();
  failure_ = writeAll(fd_, data);
  return failure_;
}

void Output::noteFailure(Status failure) {
  // The first failure stays, so readerGone() judges the original cause.
  if (!failed()) failure_ = std::move(failure);
}

bool Output::readerGone() const {
  return failure_.code() == Status::Code::kSystem && failure_.sysErrno() == EPIPE;
}

void reportError(std::string_view what, const client::Error& error) {
  switch (error.kind()) {
    case client::Error::Kind::kServer:
      writeStderr("peekfs: " + client::quoteName(what) + ": " +
                  client::escapeText(error.message()) + " (" +
                  client::escapeText(error.errnoName()) + ")\n");
      return;
    case client::Error::Kind::kTransport:
      writeStderr("peekfs: helper: " + client::escapeText(error.message()) + "\n");
      return;
    case client::Error::Kind::kLate:
      writeStderr("peekfs: " + client::quoteName(what) + ": " +
                  client::escapeText(error.message()) + " (ETIMEDOUT)\n");
      return;
    case client::Error::Kind::kLocal:
      writeStderr("peekfs: " + client::quoteName(what) + ": " +
                  client::escapeText(error.message()) + "\n");
      return;
  }
}

void writeStderr(std::string_view text) {
  (void)writeAll(STDERR_FILENO, bytesOf(text));
}

void reportEscaped(std::string_view text) {
  writeStderr("peekfs: " + std::string(text) + "\n");
}

void reportMessage(std::string_view message) {
  writeStderr("peekfs: " + client::escapeText(message) + "\n");
}

int printText(std::string_view text) {
  Output out(STDOUT_FILENO);
  out.text(text);
  // Also reports a failure from inside text(), which already writes when the text reaches 64 KiB.
  if (Status s = out.flush(); !s.ok()) {
    reportMessage(std::string("write error: ") + s.message());
    return 1;
  }
  return 0;
}

}  // namespace peekfs::cli
