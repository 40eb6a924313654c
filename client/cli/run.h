// The whole life of one peekfs invocation.
#pragma once

namespace peekfs::cli {

// Parses the command line, starts the helper, runs the command and stops the
// helper again. Gives the exit status: 0 when everything succeeded, 1 when
// any operation failed, 2 for a usage error. When standard output is a pipe
// that nobody reads any more, the process ends quietly by SIGPIPE instead.
int run(int argc, char** argv);

}  // namespace peekfs::cli
