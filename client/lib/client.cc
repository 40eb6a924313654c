#include "client/lib/client.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <optional>
#include <type_traits>

#include "base/io.h"
#include "protocol/endian.h"
#include "protocol/json.h"

namespace peekfs::client {
namespace {

// LISTs are closed once the directories' reported sizes pass this sum: the
// reply takes a few times a directory's size, and one over the frame limit
// would end the session.
constexpr int64_t kListSizeBudget = 1 << 20;

// Transport failures in words a user of the command line can act on.
Error transportError(Status status) {
  switch (status.code()) {
    case Status::Code::kEndOfInput:
      return Error::transport(Status::Closed("the helper closed the connection"));
    case Status::Code::kUnexpectedEnd:
      return Error::transport(Status::UnexpectedEnd());
    case Status::Code::kSystem:
      // A helper that went away shows as a failed write or as the end of its
      // replies, whichever side notices first: both are the same event.
      if (status.sysErrno() == EPIPE) {
        return Error::transport(Status::Closed("the helper closed the connection"));
      }
      // Error::transport copies its message out of the status, so the system's text for the errno
      // has to be put into the status's own message to reach the user.
      return Error::transport(
          Status::System(status.sysErrno(), status.message() + ": " + strerror(status.sysErrno())));
    default:
      return Error::transport(status);
  }
}

// Counted as a transport failure, not a server one: callEach and listPaged give up on the whole
// batch when receive returns it, since later replies on such a connection cannot be relied on.
Error malformed(std::string what) {
  return Error::transport(Status::Invalid(std::move(what)));
}

// What a frame that is not the expected reply means: the helper's ERROR, or
// a reply that makes no sense here.
Error refusal(const Frame& frame) {
  if (frame.Opcode != opcode::kError) {
    return malformed("unexpected reply opcode " + std::to_string(frame.Opcode));
  }
  errorReply error;
  if (Status s = json::decode(frame.Payload.view(), error); !s.ok()) {
    return malformed("malformed ERROR reply: " + s.message());
  }
  return Error::server(std::move(error.Errno), std::move(error.Message));
}

template <class R>
Outcome<R> decodeReply(const Frame& frame, uint8_t replyOp, json::Strings strings) {
  // The opcode is checked before decoding because an ERROR payload has another shape than R;
  // refusal() decodes that one.
  if (frame.Opcode != replyOp) return refusal(frame);
  R record;
  if (Status s = json::decode(frame.Payload.view(), record, strings); !s.ok()) {
    return malformed("malformed reply: " + s.message());
  }
  return record;
}

// One outcome per requested path: the results of a LIST, or its failure for each.
std::vector<Outcome<listResult>> resultsOf(Outcome<listReply>&& reply, size_t paths) {
  // A wrong count fails every path of the LIST, because results are matched to paths by position
  // alone. It also keeps the indexing below within bounds.
  if (reply.ok() && reply->Results.size() != paths) {
    reply = malformed("LIST reply has the wrong number of results");
  }
  std::vector<Outcome<listResult>> out;
  out.reserve(paths);
  for (size_t i = 0; i < paths; ++i) {
    if (reply.ok()) {
      out.emplace_back(std::move(reply->Results[i]));
    } else {
      out.emplace_back(reply.error());
    }
  }
  return out;
}

}  // namespace

routeRequest defaultRoute() {
  return routeRequest{"local", "local", "docker", "local"};
}

// Nothing is sent here. Until hello() succeeds the window is 1, no extension is on and strings
// travel as kReplaced.
Client::Client(Transport& transport, routeRequest route, std::chrono::milliseconds timeout)
    : conn_(transport), route_(std::move(route)), timeout_(timeout) {}

Error Client::failure(Status status) const {
  // ETIMEDOUT alone does not tell whether the session survives; conn_.broken() decides. If the
  // connection lives on, the error is kLate and only this request is lost; otherwise it is
  // kTransport and ends a batch.
  bool timedOut = status.code() == Status::Code::kSystem && status.sysErrno() == ETIMEDOUT;
  if (!timedOut) return transportError(std::move(status));
  if (!conn_.broken()) {
    // Matched by exact text, so this wording must stay equal to the one the connection uses. Other
    // time-out messages pass through unchanged.
    if (status.message() == "no reply in time") {
      return Error::late("no reply from the helper within the time-out");
    }
    return Error::late(status.message());
  }
  return Error::transport(std::move(status));
}

template <class Request>
Request Client::withRoute() const {
  Request request;
  // Request must derive from routeRequest. The cast to a reference assigns only that base part in
  // place and leaves the request's own fields at their defaults; a cast to a value would fill a
  // temporary and lose the route.
  static_cast<routeRequest&>(request) = route_;
  return request;
}

Outcome<uint64_t> Client::send(uint8_t op, const std::string& body) {
  uint64_t id = conn_.nextRequestId();
  if (Status s = conn_.sendText(id, op, body, timeout_); !s.ok()) {
    // A time-out that broke the connection while sending gets its own wording, since no reply was
    // being waited for yet. The other failures are sorted by failure().
    if (s.code() == Status::Code::kSystem && s.sysErrno() == ETIMEDOUT && conn_.broken()) {
      return Error::transport(
          Status::System(ETIMEDOUT, "the helper did not take a request in time"));
    }
    return failure(std::move(s));
  }
  return id;
}

void Client::ReadLengths::put(uint64_t id, uint32_t length) {
  std::lock_guard lock(mutex);
  byId[id] = length;
}

// Removes the entry as it reads it, so the map holds only READs not yet awaited. An id that was
// never recorded gives nothing, and the two callers then differ: awaitRead skips its length check,
// awaitReadInto falls back to maxReadLength.
std::optional<uint32_t> Client::ReadLengths::take(uint64_t id) {
  std::lock_guard lock(mutex);
  auto it = byId.find(id);
  if (it == byId.end()) return std::nullopt;
  uint32_t length = it->second;
  byId.erase(it);
  return length;
}

template <class R>
Outcome<R> Client::receive(uint64_t id, uint8_t replyOp) {
  Result<Frame> frame = conn_.await(id, timeout_);
  if (!frame.ok()) return failure(frame.status());
  // A link's target always travels as exact bytes.
  json::Strings strings = std::is_same_v<R, readlinkReply> ? json::Strings::kExact : strings_;
  return decodeReply<R>(*frame, replyOp, strings);
}

Outcome<Chunk> Client::awaitRead(uint64_t id) {
  // Taken before the wait, so that the entry is gone even when the wait fails or the reply is an
  // ERROR.
  std::optional<uint32_t> asked = readLengths_->take(id);
  Result<Frame> frame = conn_.await(id, timeout_);
  if (!frame.ok()) return failure(frame.status());
  if (frame->Opcode != opcode::kReadData) return refusal(*frame);
  const Bytes& body = frame->Payload;
  // The first four bytes hold the data length, big-endian, and must match what follows the 8-byte
  // header: a 108-byte body has to say 100. The size test comes first, because getU32BE needs
  // those bytes to exist and the subtraction is unsigned.
  if (body.size() < dataHeaderSize || getU32BE(body.data()) != body.size() - dataHeaderSize) {
    return malformed("malformed READ_DATA reply");
  }
  // A shorter reply is accepted, a longer one is not: after asking for 100 bytes, 100 pass and 101
  // are refused.
  if (asked && body.size() - dataHeaderSize > *asked) {
    return malformed("READ_DATA reply holds " + std::to_string(body.size() - dataHeaderSize) +
                     " bytes, more than the " + std::to_string(*asked) + " asked for");
  }
  // Read before the payload is moved into the Chunk on the next line.
  bool endOfFile = body.data()[4] != 0;
  return Chunk{std::move(frame->Payload), endOfFile};
}

Outcome<Delivered> Client::awaitReadInto(uint64_t id, DataSink& sink) {
  std::optional<uint32_t> asked = readLengths_->take(id);
  // The length asked for is passed down as the limit, because the data goes to the sink while the
  // reply is being received; a check afterwards, as in awaitRead, would come too late.
  Result<DataReply> reply =
      conn_.awaitData(id, timeout_, asked.value_or(static_cast<uint32_t>(maxReadLength)), sink);
  if (!reply.ok()) return failure(reply.status());
  // Three failures are told apart in turn: the connection's own, a frame that is not READ_DATA,
  // and the sink's. The last is kLocal, so the caller does not blame the helper for it.
  if (reply->other) return refusal(*reply->other);
  if (!reply->sinkFailure.ok()) return Error::local(std::move(reply->sinkFailure));
  return Delivered{reply->length, reply->endOfFile};
}

Status DescriptorSink::write(std::span<const uint8_t> data) {
  return writeAll(fd_, data);
}

template <class R>
std::vector<Outcome<R>> Client::callEach(uint8_t op, uint8_t replyOp,
                                         std::span<const std::string> bodies) {
  std::vector<Outcome<R>> out;
  out.reserve(bodies.size());
  std::vector<uint64_t> ids;
  ids.reserve(bodies.size());
  std::optional<Error> broken;  // once the connection fails, nothing more can arrive
  auto window = static_cast<size_t>(window_);
  for (size_t done = 0; done < bodies.size(); ++done) {
    // ids.size() - done is the number in flight. With a window of 2 and three bodies, 0 and 1 are
    // sent and 0 is awaited; then one is in flight, so 2 is sent before 1 is awaited. The window
    // is at least 1, so ids[done] exists below unless a send failed.
    while (!broken && ids.size() < bodies.size() && ids.size() - done < window) {
      Outcome<uint64_t> id = send(op, bodies[ids.size()]);
      if (!id.ok()) {
        broken = id.error();
        break;
      }
      ids.push_back(*id);
    }
    if (broken) {
      // Keeps one outcome per body even after a failure, since callers index the result by request
      // position.
      out.emplace_back(*broken);
      continue;
    }
    out.push_back(receive<R>(ids[done], replyOp));
    // ERROR replies and late ones fill only their own slot and the batch goes on; a transport
    // error is copied to the slots that remain.
    if (!out.back().ok() && out.back().error().isTransport()) broken = out.back().error();
  }
  return out;
}

Outcome<helloReply> Client::hello(int64_t maxInFlight, Extensions wanted) {
  helloRequest request{protocolVersion, maxInFlight, static_cast<int64_t>(maxFramePayload)};
  // Without any wanted, the HELLO is the one every helper has always had.
  if (!wanted.none()) request.Extensions = wanted.names();
  Outcome<uint64_t> id = send(opcode::kHello, encodeRequest(request));
  if (!id.ok()) return id.error();
  Outcome<helloReply> reply = receive<helloReply>(*id, opcode::kHelloReply);
  // A failed HELLO leaves the window, the extensions and the string encoding as they were.
  if (reply.ok()) {
    // A reply of 0 or less becomes 1; with a window of 0 callEach would send nothing and then look
    // for an id that is not there. A reply above kMaxInFlight is cut down to it.
    window_ = std::clamp<int64_t>(reply->MaxInFlight, 1, kMaxInFlight);
    conn_.limitInFlight(static_cast<size_t>(window_));
    // Only what was asked for counts, whatever else a reply claims.
    Extensions accepted;
    for (const std::string& name :
         wanted.acceptedOf(reply->Extensions.value_or(std::vector<std::string>{}))) {
      if (auto e = parseExtension(name)) accepted.add(*e);
    }
    extensions_ = accepted;
    // Set only now, after the reply has been decoded: requests encoded from here on use the agreed
    // form of strings.
    strings_ =
        extensions_.has(Extension::kExactBytes) ? json::Strings::kExact : json::Strings::kReplaced;
  }
  return reply;
}

Outcome<std::chrono::nanoseconds> Client::ping() {
  // The clock starts before the send, so time spent writing the PING counts too.
  auto start = std::chrono::steady_clock::now();
  uint64_t id = conn_.nextRequestId();
  if (Status s = conn_.sendText(id, opcode::kPing, std::string_view(), timeout_); !s.ok()) {
    return failure(s);
  }
  Result<Frame> frame = conn_.await(id, timeout_);
  if (!frame.ok()) return failure(frame.status());
  if (frame->Opcode != opcode::kPong) return malformed("PING was not answered with PONG");
  return std::chrono::steady_clock::now() - start;
}

Outcome<statReply> Client::stat(std::string_view path) {
  std::string body[1];
  auto request = withRoute<statRequest>();
  request.Path = path;
  body[0] = encodeRequest(request);
  // callEach gives exactly one outcome per body, so element 0 exists even when the send failed.
  return std::move(callEach<statReply>(opcode::kStat, opcode::kStatReply, body)[0]);
}

template <class Request, class Item, class Field>
std::vector<std::string> Client::bodiesOf(std::span<const Item> items,
                                          Field Request::*field) const {
  std::vector<std::string> bodies;
  bodies.reserve(items.size());
  // One request serves all items: the route is copied once, and only the chosen field is
  // overwritten before each encoding.
  auto request = withRoute<Request>();
  for (const Item& item : items) {
    request.*field = item;
    bodies.push_back(encodeRequest(request));
  }
  return bodies;
}

std::vector<Outcome<statReply>> Client::statEach(std::span<const std::string> paths) {
  return callEach<statReply>(opcode::kStat, opcode::kStatReply,
                             bodiesOf(paths, &statRequest::Path));
}

namespace {

// A local error, made without sending anything. Error::errnoValue() gives 0 for this kind, so
// EOPNOTSUPP is found through status().
Error unsupported(std::string_view extension) {
  return Error::local(Status::System(
      EOPNOTSUPP, "the helper does not offer the extension \"" + std::string(extension) + "\""));
}

// Directories whose reported size passes this are listed in pages when the
// helper offers them: their LIST reply would come near the frame limit (a
// LIST entry takes 5 to 10 times what a directory's size grows by per entry).
constexpr int64_t kPagedFrom = 2 << 20;

// Recognised by the exact message of the helper's ERROR, not by its error name. Should that text
// differ from outgoingLimitMessage, listEach would report the refusal instead of falling back to
// pages.
bool tooLargeForList(const Outcome<listResult>& outcome) {
  return !outcome.ok() && outcome.error().isServer() &&
         outcome.error().message() == outgoingLimitMessage;
}

}  // namespace

Outcome<std::string> Client::readlink(std::string_view path) {
  std::string paths[1] = {std::string(path)};
  return std::move(readlinkEach(paths)[0]);
}

std::vector<Outcome<std::string>> Client::readlinkEach(std::span<const std::string> paths) {
  std::vector<Outcome<std::string>> out;
  out.reserve(paths.size());
  // Each path still gets its own outcome, so the result lines up with `paths` as it does when
  // requests are sent.
  if (!extensions_.has(Extension::kReadlink)) {
    for (size_t i = 0; i < paths.size(); ++i) out.emplace_back(unsupported("readlink"));
    return out;
  }
  auto replies = callEach<readlinkReply>(opcode::kReadlink, opcode::kReadlinkReply,
                                         bodiesOf(paths, &readlinkRequest::Path));
  for (auto& reply : replies) {
    if (reply.ok()) {
      out.emplace_back(std::move(reply->Target));
    } else {
      out.emplace_back(reply.error());
    }
  }
  return out;
}

Outcome<listPageReply> Client::listPage(std::string_view path, std::string_view cookie) {
  if (!extensions_.has(Extension::kListPages)) return unsupported("list_pages");
  auto request = withRoute<listPageRequest>();
  request.Path = path;
  request.Cookie = cookie;
  std::string body[1] = {encodeRequest(request)};
  return std::move(callEach<listPageReply>(opcode::kListPage, opcode::kListPageReply, body)[0]);
}

Outcome<uint64_t> Client::listPages(std::string_view path,
                                    const std::function<bool(listPageReply& page)>& onPage) {
  std::string cookie;
  uint64_t entries = 0;
  for (;;) {
    Outcome<listPageReply> page = listPage(path, cookie);
    if (!page.ok()) return page.error();
    // A helper that gives no entries and no end would keep us here forever.
    if (page->Entries.empty() && !page->Next.empty() && page->Next == cookie) {
      return malformed("LIST_PAGE reply does not move on");
    }
    // Counted before the callback runs, because onPage gets the page by non-const reference and
    // may move its entries out.
    entries += page->Entries.size();
    // The cookie is moved out before onPage is called, so the callback cannot rely on page.Next.
    cookie = std::move(page->Next);
    // onPage comes first in the condition, so the last page, the one with an empty cookie, is
    // delivered too. When the callback stops the listing, the count includes the page it stopped
    // at.
    if (!onPage(*page) || cookie.empty()) return entries;
  }
}

std::vector<Outcome<listResult>> Client::listPaged(std::span<const std::string> paths) {
  struct Listing {
    std::string cookie;
    listResult result;
    std::optional<Error> error;
    bool done = false;
  };
  std::vector<Listing> listings(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) listings[i].result.Path = paths[i];
  // Every directory keeps one page in flight, window() directories at a time.
  size_t next = 0;
  std::optional<Error> broken;
  auto window = static_cast<size_t>(window_);
  std::vector<std::pair<size_t, uint64_t>> inFlight;  // (listing, request id), oldest first
  // Sends the page that listings[i].cookie points to. A failed send sets `broken`, which stops the
  // loop below and is handed to the listings at the end.
  auto sendPage = [&](size_t i) {
    auto request = withRoute<listPageRequest>();
    request.Path = paths[i];
    request.Cookie = listings[i].cookie;
    Outcome<uint64_t> id = send(opcode::kListPage, encodeRequest(request));
    if (!id.ok()) {
      broken = id.error();
      return;
    }
    inFlight.emplace_back(i, *id);
  };
  // With a window of 2, directory A of two pages, and B and C of one each: A and B are sent; A's
  // reply sends A's second page; B's reply ends B, and the freed place goes to C.
  while (!broken && (next < paths.size() || !inFlight.empty())) {
    while (!broken && next < paths.size() && inFlight.size() < window) sendPage(next++);
    // Guards front() below: after a failed send there may be nothing in flight.
    if (broken || inFlight.empty()) break;
    // Copied, not bound by reference, because the element is erased on the next line.
    auto [i, id] = inFlight.front();
    inFlight.erase(inFlight.begin());
    Outcome<listPageReply> page = receive<listPageReply>(id, opcode::kListPageReply);
    Listing& l = listings[i];
    if (!page.ok()) {
      if (page.error().isTransport()) broken = page.error();
      // No further page is sent for this directory, so an ERROR or late reply ends it alone while
      // the others go on.
      l.error = page.error();
      continue;
    }
    if (page->Entries.empty() && !page->Next.empty() && page->Next == l.cookie) {
      l.error = malformed("LIST_PAGE reply does not move on");
      continue;
    }
    for (listEntry& e : page->Entries) l.result.Entries.push_back(std::move(e));
    l.cookie = std::move(page->Next);
    // The next page can be asked for only now, since its cookie came with this one. It takes the
    // place just freed, so the window still holds.
    if (!l.cookie.empty()) sendPage(i);
  }
  std::vector<Outcome<listResult>> out;
  out.reserve(paths.size());
  for (Listing& l : listings) {
    if (broken && !l.error) l.error = broken;
    if (l.error) {
      out.emplace_back(*l.error);
      continue;
    }
    // In unsigned byte order, as LIST gives them.
    std::sort(l.result.Entries.begin(), l.result.Entries.end(),
              [](const listEntry& a, const listEntry& b) { return a.Name < b.Name; });
    out.emplace_back(std::move(l.result));
  }
  return out;
}

Outcome<std::vector<listResult>> Client::list(std::span<const std::string> paths) {
  std::vector<std::string> group(paths.begin(), paths.end());
  // The single group makes a single body, hence replies[0]: all paths share one LIST, and one
  // failure fails the call.
  auto replies = callEach<listReply>(opcode::kList, opcode::kListReply, listBodies({&group, 1}));
  std::vector<Outcome<listResult>> results = resultsOf(std::move(replies[0]), paths.size());
  std::vector<listResult> out;
  out.reserve(results.size());
  for (auto& result : results) {
    if (!result.ok()) return result.error();
    out.push_back(std::move(*result));
  }
  return out;
}

// Keeps path order across the batches, which lets listBatched place results by counting. With a
// budget of 1048576, hints of 600000 and 500000 go into two batches, as their sum is 1100000. A
// directory whose hint alone passes the budget gets a batch to itself. Missing and negative hints
// count as 0, so then only kMaxListPaths closes a batch.
std::vector<std::vector<std::string>> Client::planLists(std::span<const std::string> paths,
                                                        std::span<const int64_t> sizeHints) const {
  std::vector<std::vector<std::string>> batches;
  int64_t budgetUsed = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    int64_t hint = i < sizeHints.size() ? std::max<int64_t>(sizeHints[i], 0) : 0;
    bool full = !batches.empty() &&
                (batches.back().size() == kMaxListPaths || budgetUsed + hint > kListSizeBudget);
    if (batches.empty() || full) {
      batches.emplace_back();
      budgetUsed = 0;
    }
    batches.back().push_back(paths[i]);
    budgetUsed += hint;
  }
  return batches;
}

std::vector<std::string> Client::listBodies(
    std::span<const std::vector<std::string>> groups) const {
  return bodiesOf(groups, &listRequest::Paths);
}

std::vector<Outcome<listResult>> Client::listEach(std::span<const std::string> paths,
                                                  std::span<const int64_t> sizeHints,
                                                  ListDetail detail) {
  if (extensions_.has(Extension::kListPages)) {
    // Huge directories in pages, the rest in LISTs as before.
    std::vector<std::string> small, large;
    std::vector<int64_t> smallHints;
    std::vector<bool> isLarge(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      int64_t hint = i < sizeHints.size() ? sizeHints[i] : 0;
      isLarge[i] = hint > kPagedFrom;
      if (isLarge[i]) {
        large.push_back(paths[i]);
      } else {
        small.push_back(paths[i]);
        if (!sizeHints.empty()) smallHints.push_back(hint);
      }
    }
    std::vector<Outcome<listResult>> listed = listBatched(small, smallHints, detail);
    // Those whose LIST reply the helper could not send, in pages after all.
    std::vector<std::string> refused;
    for (size_t i = 0; i < listed.size(); ++i) {
      if (tooLargeForList(listed[i])) refused.push_back(small[i]);
    }
    std::vector<Outcome<listResult>> paged = listPaged(large);
    std::vector<Outcome<listResult>> repaged = listPaged(refused);
    std::vector<Outcome<listResult>> out;
    out.reserve(paths.size());
    size_t s = 0, l = 0, r = 0;
    for (size_t i = 0; i < paths.size(); ++i) {
      if (isLarge[i]) {
        out.push_back(std::move(paged[l++]));
      } else if (tooLargeForList(listed[s])) {
        out.push_back(std::move(repaged[r++]));
        ++s;
      } else {
        out.push_back(std::move(listed[s++]));
      }
    }
    return out;
  }
  return listBatched(paths, sizeHints, detail);
}

std::vector<Outcome<listResult>> Client::listBatched(std::span<const std::string> paths,
                                                     std::span<const int64_t> sizeHints,
                                                     ListDetail detail) {
  // A LIST_NAMES reply reads as a LIST reply whose entries hold names and kinds.
  const bool names = detail == ListDetail::kNames && extensions_.has(Extension::kListNames);
  const uint8_t op = names ? opcode::kListNames : opcode::kList;
  const uint8_t replyOp = names ? opcode::kListNamesReply : opcode::kListReply;
  std::vector<std::vector<std::string>> batches = planLists(paths, sizeHints);
  auto replies = callEach<listReply>(op, replyOp, listBodies(batches));
  std::vector<std::optional<Outcome<listResult>>> slots;
  std::vector<std::vector<std::string>> retries;  // one path each
  std::vector<size_t> retrySlots;
  for (size_t b = 0; b < batches.size(); ++b) {
    std::vector<Outcome<listResult>> results = resultsOf(std::move(replies[b]), batches[b].size());
    for (size_t i = 0; i < results.size(); ++i) {
      // The helper does not say which path of a LIST it refused, nor which one
      // made it late (storage that hangs): ask again one by one, so that only
      // that path fails.
      const bool askAgain =
          !results[i].ok() && (results[i].error().isServer() || results[i].error().isLate());
      if (askAgain && batches[b].size() > 1) {
        retrySlots.push_back(slots.size());
        retries.push_back({batches[b][i]});
      }
      slots.emplace_back(std::move(results[i]));
    }
  }
  auto retried = callEach<listReply>(op, replyOp, listBodies(retries));
  for (size_t r = 0; r < retried.size(); ++r) {
    slots[retrySlots[r]].emplace(std::move(resultsOf(std::move(retried[r]), 1)[0]));
  }
  std::vector<Outcome<listResult>> out;
  out.reserve(slots.size());
  for (auto& slot : slots) {
    if (names && slot->ok()) {
      for (listEntry& e : (*slot)->Entries) e.Mode = kindBitsOf(e.Type);
    }
    out.push_back(std::move(*slot));
  }
  return out;
}

Outcome<openReply> Client::open(std::string_view path) {
  auto request = withRoute<openRequest>();
  request.Path = path;
  std::string body[1] = {encodeRequest(request)};
  return std::move(callEach<openReply>(opcode::kOpen, opcode::kOpenReply, body)[0]);
}

std::vector<Outcome<openReply>> Client::openEach(std::span<const std::string> paths) {
  return callEach<openReply>(opcode::kOpen, opcode::kOpenReply,
                             bodiesOf(paths, &openRequest::Path));
}

// Does not count against the window that callEach keeps; the caller decides how many READs it has
// in flight.
Outcome<uint64_t> Client::sendRead(uint64_t handle, uint64_t offset, uint32_t length) {
  auto request = withRoute<readRequest>();
  request.Handle = handle;
  request.Offset = offset;
  request.Length = length;
  Outcome<uint64_t> id = send(opcode::kRead, encodeRequest(request));
  // The id is known only after the send, and the caller learns it only after this line, so an
  // awaitRead for it finds the length recorded.
  if (id.ok()) readLengths_->put(*id, length);
  return id;
}

Outcome<Chunk> Client::read(uint64_t handle, uint64_t offset, uint32_t length) {
  Outcome<uint64_t> id = sendRead(handle, offset, length);
  if (!id.ok()) return id.error();
  return awaitRead(*id);
}

Outcome<closeReply> Client::close(uint64_t handle) {
  auto request = withRoute<closeRequest>();
  request.Handle = handle;
  std::string body[1] = {encodeRequest(request)};
  return std::move(callEach<closeReply>(opcode::kClose, opcode::kCloseReply, body)[0]);
}

// The items here are numbers, not strings; bodiesOf writes each one into Handle. A handle the
// helper refuses to close does not keep the rest from being closed.
std::vector<Outcome<closeReply>> Client::closeEach(std::span<const uint64_t> handles) {
  return callEach<closeReply>(opcode::kClose, opcode::kCloseReply,
                              bodiesOf(handles, &closeRequest::Handle));
}

}  // namespace peekfs::client
