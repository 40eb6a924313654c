// Standard output and standard error of the command line. Output is buffered
// and written with plain write calls, so that a reader that went away shows
// as EPIPE (SIGPIPE is ignored while the helper runs) and the command can stop.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/status.h"
#include "client/lib/client.h"

namespace peekfs::cli {

class Output {
 public:
  // Names and texts are escaped when `fd` is a terminal.
  explicit Output(int fd);
  ~Output() { (void)flush(); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Appends text of our own, writing the buffer out once it is large.
  void text(std::string_view s);
  // Appends a name or path: quoted for a terminal (see escape.h), else as it is.
  void name(std::string_view s);
  // Appends other text from the helper: escaped for a terminal, else as it is.
  void field(std::string_view s);
  bool toTerminal() const { return terminal_; }
  // Writes the buffered text and then `data` straight through.
  Status raw(std::span<const uint8_t> data);
  Status flush();
  // The descriptor, for data written around the buffer (flush first).
  int fd() const { return fd_; }
  // Records a failed write around the buffer, as if it had been this one's.
  void noteFailure(Status failure);

  // True once a write failed; nothing more is written after that.
  bool failed() const { return !failure_.ok(); }
  // True when the failure was a reader that went away.
  bool readerGone() const;
  const Status& failure() const { return failure_; }

 private:
  Status write(std::span<const uint8_t> data);

  int fd_;
  bool terminal_;
  std::string buffer_;
  Status failure_;
};

// "peekfs: <what>: <message> (<ERRNO>)" for an ERROR from the helper, and
// "peekfs: <what>: <message>" for a local failure; a transport failure names
// the helper instead of `what`. `what` is quoted as a name and the rest
// escaped, wherever standard error goes.
void reportError(std::string_view what, const client::Error& error);
// "peekfs: <message>", escaped.
void reportMessage(std::string_view message);
// "peekfs: <text>" for text whose parts from the helper are escaped already.
void reportEscaped(std::string_view text);
// Writes `text` to standard error as it is.
void writeStderr(std::string_view text);
// Writes our own `text` to standard output and gives the exit status: 0, or
// 1 with "write error" reported when it could not be written.
int printText(std::string_view text);

}  // namespace peekfs::cli
