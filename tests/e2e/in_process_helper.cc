#include "in_process_helper.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/io.h"
#include "session/server.h"

namespace peekfs::e2e {

InProcessHelper::InProcessHelper() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    ADD_FAILURE() << "socketpair failed";
    return;
  }
  // The Server owns its input and not its output: give it one descriptor of
  // each for its end, and the Connection its own two.
  serverOut_ = ::fcntl(sv[1], F_DUPFD_CLOEXEC, 3);
  int clientIn = ::fcntl(sv[0], F_DUPFD_CLOEXEC, 3);
  server_ = NewServer(serverOut_);
  connection_ = client::Connection::over(sv[0], clientIn);
  serving_ = std::thread([this, in = sv[1]] { (void)server_->Serve(in); });
}

InProcessHelper::~InProcessHelper() {
  if (connection_) connection_->closeInput();
  if (serving_.joinable()) serving_.join();
  server_.reset();  // waits for requests still running, which write to serverOut_
  connection_.reset();
  closeQuietly(serverOut_);
}

}  // namespace peekfs::e2e
