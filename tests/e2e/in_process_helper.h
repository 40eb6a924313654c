// The helper's Server on a thread of the test process, reached through a
// socketpair: the same session as the helper binary without starting a
// process, for fast client tests.
#pragma once

#include <memory>
#include <thread>

#include "base/status.h"
#include "client/lib/connection.h"

namespace peekfs {
class Server;
}

namespace peekfs::e2e {

class InProcessHelper {
 public:
  InProcessHelper();
  // Ends the session (the Server sees the end of its input) and joins it.
  ~InProcessHelper();
  InProcessHelper(const InProcessHelper&) = delete;
  InProcessHelper& operator=(const InProcessHelper&) = delete;

  client::Connection& connection() { return *connection_; }

 private:
  std::unique_ptr<Server> server_;
  int serverOut_ = -1;
  std::unique_ptr<client::Connection> connection_;
  std::thread serving_;
};

}  // namespace peekfs::e2e
