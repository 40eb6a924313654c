// The typed client: requests as records, replies as records, and every
// failure sorted into what the helper refused (an ERROR reply with its error
// name) and what broke underneath (the helper went away, a torn or malformed
// frame, no reply in time).
#pragma once

#include <errno.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/status.h"
#include "client/lib/connection.h"
#include "protocol/errors.h"
#include "protocol/extensions.h"
#include "protocol/json.h"
#include "protocol/limits.h"
#include "protocol/messages.h"
#include "protocol/mode.h"

namespace peekfs::client {

// Names for the protocol's limits (protocol/limits.h), kept for embedders.
inline constexpr size_t kMaxListPaths = maxListPaths;
inline constexpr int64_t kMaxInFlight = maxInFlightLimit;

// The route a client presents unless told otherwise.
routeRequest defaultRoute();

class Error {
 public:
  enum class Kind : uint8_t {
    kServer,     // the helper answered with ERROR
    kTransport,  // the connection failed: no usable reply can follow
    kLocal,      // the caller's own side refused (a chunk sink failed)
    kLate,       // no reply within the time-out, but the helper still answers:
                 // this request alone failed, the connection goes on
  };

  static Error server(std::string errnoName, std::string message) {
    return Error(Kind::kServer, std::move(errnoName), std::move(message), Status::Ok());
  }
  static Error transport(Status status) {
    std::string message = status.message();
    return Error(Kind::kTransport, "", std::move(message), std::move(status));
  }
  static Error late(std::string message) {
    return Error(Kind::kLate, "", std::move(message), Status::System(ETIMEDOUT, "late"));
  }
  static Error local(Status status) {
    std::string message = status.message();
    return Error(Kind::kLocal, "", std::move(message), std::move(status));
  }

  Kind kind() const { return kind_; }
  bool isServer() const { return kind_ == Kind::kServer; }
  bool isTransport() const { return kind_ == Kind::kTransport; }
  bool isLate() const { return kind_ == Kind::kLate; }
  // The helper's error name ("ENOENT", ...); empty unless isServer().
  const std::string& errnoName() const { return errnoName_; }
  // The error name, when it is one of the protocol's; nothing otherwise.
  std::optional<ErrorName> name() const { return parseErrorName(errnoName_); }
  // The system error number of the same name (EIO for an unknown name);
  // ETIMEDOUT when isLate(); 0 otherwise.
  int errnoValue() const {
    return isServer() ? peekfs::errnoValue(errnoName_) : isLate() ? ETIMEDOUT : 0;
  }
  const std::string& message() const { return message_; }
  // The underlying status of a transport or local failure; Ok for a server error.
  const Status& status() const { return status_; }

 private:
  Error(Kind kind, std::string errnoName, std::string message, Status status)
      : kind_(kind),
        errnoName_(std::move(errnoName)),
        message_(std::move(message)),
        status_(std::move(status)) {}

  Kind kind_;
  std::string errnoName_;
  std::string message_;
  Status status_;
};

// A reply record or the Error that took its place.
template <class T>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Outcome(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  // REQUIRES: ok()
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // REQUIRES: !ok()
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// The body of a READ_DATA reply, kept in the frame's own buffer.
struct Chunk {
  Bytes payload;  // the 8-byte data header and the data
  bool endOfFile = false;
  std::span<const uint8_t> data() const { return payload.span().subspan(dataHeaderSize); }
};

// Receives file data in order, in pieces of at most kDataPiece bytes. A
// failure stops the reading; it comes back as an Error of kind kLocal.
using ChunkSink = std::function<Status(std::span<const uint8_t> data)>;

// A DataSink that writes to a descriptor (writeAll, so a non-blocking one is
// waited for), and lets the connection splice into it where it can: a pipe,
// a regular file not opened for appending, /dev/null.
class DescriptorSink : public DataSink {
 public:
  explicit DescriptorSink(int fd) : fd_(fd) {}
  Status write(std::span<const uint8_t> data) override;
  int spliceTarget() const override { return fd_; }

 private:
  int fd_;
};

struct PipelineOptions {
  PipelineOptions() = default;
  PipelineOptions(uint32_t chunk, size_t inFlight) : chunkSize(chunk), depth(inFlight) {}

  uint32_t chunkSize = 1 << 20;  // bytes per READ, 1 to maxReadLength
  size_t depth = 8;              // READs in flight, lowered to the negotiated window
  uint64_t offset = 0;           // where the reading starts
  // Bytes to read at most: no READ asks for anything past offset + length.
  // Nothing: to the end of the file.
  std::optional<uint64_t> length;
};

// What the reply to one READ delivered.
struct Delivered {
  uint32_t length = 0;  // data bytes given to the sink
  bool endOfFile = false;
};

// What the entries of a listing describe.
enum class ListDetail : uint8_t {
  kFull,   // every member of listEntry
  kNames,  // at least Name, Type and Mode's kind bits: where the helper lists
           // names without a status call per entry ("list_names"), only
           // those are set (Mode from Type, by kindBitsOf)
};

struct FileRead {
  openReply meta;      // what OPEN reported
  uint64_t bytes = 0;  // bytes delivered to the sink
};

// Safe for concurrent use once hello() has returned.
class Client {
 public:
  // REQUIRES: `transport` outlives the client.
  Client(Transport& transport, routeRequest route,
         std::chrono::milliseconds timeout = kDefaultTimeout);

  // Opens the session; the window in force bounds all pipelining after it.
  // Asks for the extensions in `wanted`; those the helper accepts are used
  // from then on (extensions()). A helper that negotiates none is spoken to
  // as before: links cannot be read, names that are not UTF-8 come back with
  // U+FFFD, no ids, and a directory too large for one LIST reply fails.
  Outcome<helloReply> hello(int64_t maxInFlight = kMaxInFlight,
                            Extensions wanted = Extensions::all());
  // What the helper accepted in hello(); none before it.
  Extensions extensions() const { return extensions_; }
  // The time one PING took to come back.
  Outcome<std::chrono::nanoseconds> ping();

  Outcome<statReply> stat(std::string_view path);
  // One STAT per path, pipelined within the window; outcomes in path order.
  std::vector<Outcome<statReply>> statEach(std::span<const std::string> paths);

  // The target of the symbolic link at `path`, exactly. Without the
  // extension "readlink" it fails with "EOPNOTSUPP" (a local error).
  Outcome<std::string> readlink(std::string_view path);
  // One READLINK per path, pipelined within the window; outcomes in path order.
  std::vector<Outcome<std::string>> readlinkEach(std::span<const std::string> paths);

  // One LIST. REQUIRES: paths.size() <= kMaxListPaths.
  Outcome<std::vector<listResult>> list(std::span<const std::string> paths);
  // One page of the directory at `path` from `cookie` ("" for the start;
  // listPageReply::Next of the page before, until that is ""). Needs the
  // extension "list_pages"; fails with "EOPNOTSUPP" (local) without it.
  Outcome<listPageReply> listPage(std::string_view path, std::string_view cookie);
  // Every page of the directory at `path`, in order, each handed to
  // `onPage` as it comes: memory bounded by one page. `onPage` may stop the
  // listing by giving false. Needs "list_pages".
  Outcome<uint64_t> listPages(std::string_view path,
                              const std::function<bool(listPageReply& page)>& onPage);
  // Each directory whole, in pages, sorted by name as LIST sorts; pipelined
  // across paths (the pages of one directory follow each other). Needs
  // "list_pages".
  std::vector<Outcome<listResult>> listPaged(std::span<const std::string> paths);
  // Lists any number of paths: in LISTs of up to kMaxListPaths paths,
  // pipelined within the window. Since LIST is all or nothing, the paths of a
  // LIST that the helper refused are listed again one at a time, so that each
  // path gets its own outcome. `sizeHints` (the directories' reported sizes,
  // empty or one per path) close a LIST early once their sum passes a budget,
  // keeping replies of large directories below the frame limit. With the
  // extension "list_pages", a directory too large for one LIST reply (by
  // its hint, or because the helper refused the reply) is listed in pages
  // and comes back whole, sorted by name as LIST sorts. With
  // ListDetail::kNames, a caller that needs only names and kinds lets the
  // helper skip describing each entry (LIST_NAMES, with "list_names").
  std::vector<Outcome<listResult>> listEach(std::span<const std::string> paths,
                                            std::span<const int64_t> sizeHints = {},
                                            ListDetail detail = ListDetail::kFull);

  Outcome<openReply> open(std::string_view path);
  // One OPEN per path, pipelined within the window; outcomes in path order.
  std::vector<Outcome<openReply>> openEach(std::span<const std::string> paths);
  // REQUIRES: 1 <= length <= maxReadLength
  Outcome<Chunk> read(uint64_t handle, uint64_t offset, uint32_t length);
  // read() in two halves, for keeping several READs in flight: sendRead gives
  // the request id that awaitRead takes.
  Outcome<uint64_t> sendRead(uint64_t handle, uint64_t offset, uint32_t length);
  Outcome<Chunk> awaitRead(uint64_t requestId);
  // awaitRead without holding the reply in memory: the data goes to `sink`
  // (see Transport::awaitData). A sink failure is an Error of kind kLocal.
  Outcome<Delivered> awaitReadInto(uint64_t requestId, DataSink& sink);
  Outcome<closeReply> close(uint64_t handle);
  // One CLOSE per handle, pipelined within the window; outcomes in order.
  std::vector<Outcome<closeReply>> closeEach(std::span<const uint64_t> handles);

  // Reads an open file from options.offset until the helper reports its end
  // (or options.length bytes were delivered),
  // keeping up to options.depth READs in flight and passing the data to
  // `sink` in file order. Gives the number of bytes delivered. The handle
  // stays open.
  Outcome<uint64_t> readAll(uint64_t handle, const ChunkSink& sink, PipelineOptions options = {});
  Outcome<uint64_t> readAll(uint64_t handle, DataSink& sink, PipelineOptions options = {});
  // readAll into a descriptor (DescriptorSink): spliced from the helper's
  // pipe where both sides allow it, else written in pieces of kDataPiece.
  Outcome<uint64_t> readAllTo(uint64_t handle, int fd, PipelineOptions options = {});
  // OPEN, readAll and CLOSE; the handle is closed on every path but a
  // transport failure.
  Outcome<FileRead> readFile(std::string_view path, const ChunkSink& sink,
                             PipelineOptions options = {});
  Outcome<FileRead> readFile(std::string_view path, DataSink& sink, PipelineOptions options = {});
  Outcome<FileRead> readFileTo(std::string_view path, int fd, PipelineOptions options = {});

  const routeRequest& route() const { return route_; }
  int64_t window() const { return window_; }

 private:
  template <class Request>
  Request withRoute() const;
  // One request body per item: the route, with the item in `field`.
  template <class Request, class Item, class Field>
  std::vector<std::string> bodiesOf(std::span<const Item> items, Field Request::*field) const;
  // A failure of the transport as an Error: late when the transport lives on.
  Error failure(Status status) const;
  // Sends one request and returns its id.
  Outcome<uint64_t> send(uint8_t op, const std::string& body);
  // Awaits the reply to `id` and decodes it as R when it carries `replyOp`.
  template <class R>
  Outcome<R> receive(uint64_t id, uint8_t replyOp);
  // Sends the bodies in order, at most window() in flight, and gives the
  // decoded replies in the same order.
  template <class R>
  std::vector<Outcome<R>> callEach(uint8_t op, uint8_t replyOp,
                                   std::span<const std::string> bodies);
  // One LIST body for each group of paths.
  std::vector<std::string> listBodies(std::span<const std::vector<std::string>> groups) const;
  // Groups of paths for LISTs: at most kMaxListPaths each, closed early once
  // the size hints pass a budget.
  std::vector<std::vector<std::string>> planLists(std::span<const std::string> paths,
                                                  std::span<const int64_t> sizeHints) const;

  // The length each READ in flight asked for, so that a reply holding more
  // is refused. Shared by copies of the client, which share the connection.
  struct ReadLengths {
    std::mutex mutex;
    std::unordered_map<uint64_t, uint32_t> byId;
    void put(uint64_t id, uint32_t length);
    std::optional<uint32_t> take(uint64_t id);
  };

  // listEach with LISTs only.
  std::vector<Outcome<listResult>> listBatched(std::span<const std::string> paths,
                                               std::span<const int64_t> sizeHints,
                                               ListDetail detail);
  // The request body for `request`, with strings as the session speaks them.
  template <class Request>
  std::string encodeRequest(const Request& request) const {
    return json::encode(request, strings_);
  }

  Transport& conn_;
  std::shared_ptr<ReadLengths> readLengths_ = std::make_shared<ReadLengths>();
  routeRequest route_;
  std::chrono::milliseconds timeout_;
  int64_t window_ = 1;
  Extensions extensions_{};
  json::Strings strings_ = json::Strings::kReplaced;
};

}  // namespace peekfs::client
