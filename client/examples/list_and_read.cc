// Lists a directory and prints a file through the peekfs client library,
// with the helper started as a local process.
//
//   peekfs-example-list-read HELPER DIRECTORY FILE
//
// HELPER is the path of peekfs-helper (or of a program that reaches one,
// e.g. a script around `ssh host peekfs-helper`).
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "client/lib/client.h"
#include "client/lib/connection.h"

namespace pc = peekfs::client;

namespace {

int fail(const char* what, const pc::Error& error) {
  std::fprintf(stderr, "%s: %s%s%s\n", what, error.errnoName().c_str(), error.isServer() ? " " : "",
               error.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s HELPER DIRECTORY FILE\n", argv[0]);
    return 2;
  }
  auto connection = pc::Connection::spawn({argv[1]});
  if (!connection.ok()) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[1], connection.status().message().c_str());
    return 1;
  }
  pc::Client client(**connection, pc::defaultRoute());
  if (auto hello = client.hello(); !hello.ok()) return fail("HELLO", hello.error());

  // One LIST; a real program escapes names before printing them to a terminal.
  std::vector<std::string> paths = {argv[2]};
  auto listing = client.list(paths);
  if (!listing.ok()) return fail(argv[2], listing.error());
  for (const peekfs::listEntry& entry : listing->front().Entries) {
    std::printf("%-9s %12lld %s\n", entry.Type.c_str(), static_cast<long long>(entry.Size),
                entry.Name.c_str());
  }

  // OPEN, pipelined READs and CLOSE; the data arrives in file order.
  auto sink = [](std::span<const uint8_t> data) {
    if (std::fwrite(data.data(), 1, data.size(), stdout) != data.size()) {
      return peekfs::Status::System(EIO, "write to standard output");
    }
    return peekfs::Status::Ok();
  };
  auto read = client.readFile(argv[3], sink);
  if (!read.ok()) return fail(argv[3], read.error());
  std::fflush(stdout);
  std::fprintf(stderr, "%llu bytes of %s\n", static_cast<unsigned long long>(read->bytes), argv[3]);
  return 0;
}
