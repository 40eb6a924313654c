// The file operations: the five of every session, and those that extensions
// add (protocol/extensions.h). Each takes its decoded request, whose route has
// already passed validateRoute (see handler<> in files/request.h), and gives
// its one reply: the operation's reply or an ERROR. Each checks its paths
// before it touches the file system; the first failure is the reply.
// Safe for concurrent use.
#pragma once

#include "base/byte_budget.h"
#include "base/io.h"
#include "files/handles.h"
#include "files/metadata.h"
#include "protocol/extensions.h"
#include "protocol/json.h"
#include "protocol/messages.h"
#include "protocol/reply.h"

namespace peekfs {

// What a running request may use besides its record.
struct RequestContext {
  HandleTable& handles;
  // The request's share of the session's memory budget. Handlers grow it
  // before they allocate a large buffer (a READ's data, a LIST's body) and
  // keep the buffer no longer than the share lives.
  ByteBudget::Share& memory;
  // Where large READ buffers come from; the heap when null.
  BufferPool* buffers = nullptr;
  // Pipes for READ data that goes to the output without a copy; null when
  // the output cannot take it.
  StagingPipes* staging = nullptr;
  // What the session negotiated in HELLO.
  Extensions extensions{};

  // How the request's and the reply's strings carry bytes that are not UTF-8.
  json::Strings strings() const {
    return extensions.has(Extension::kExactBytes) ? json::Strings::kExact
                                                  : json::Strings::kReplaced;
  }
  // Whether replies describe files with their ids ("stat_ids").
  bool ids() const { return extensions.has(Extension::kStatIds); }
  // What replies describe files with ("stat_ids", "change_time").
  Described described() const {
    return {.ids = ids(), .changeTime = extensions.has(Extension::kChangeTime)};
  }
};

// Opens a regular file read-only and gives a new handle with the file's
// metadata. Directories give "EISDIR", any other non-regular file "EACCES";
// a FIFO without a writer is refused without waiting.
Reply handleOpen(const openRequest& request, RequestContext& context);

// Reads up to `length` bytes at `offset` from an open handle, as READ_DATA
// with the end flag. The handle must have been opened under the same route.
Reply handleRead(const readRequest& request, RequestContext& context);

// Drops a handle and closes its file; reads already running on it complete.
Reply handleClose(const closeRequest& request, HandleTable& handles);

// Describes one path without following a final symbolic link.
Reply handleStat(const statRequest& request, RequestContext& context);

// Lists up to 64 directories; all or nothing per request.
Reply handleList(const listRequest& request, RequestContext& context);

// LIST_NAMES: LIST with each entry's name and kind only, taken from the
// directory's records; no status call per entry (one per directory tells
// whether it can be searched, and an entry without a file type in its
// record is described as LIST describes it).
Reply handleListNames(const listRequest& request, RequestContext& context);

// READLINK: the target of a symbolic link, as exact bytes.
Reply handleReadlink(const readlinkRequest& request, RequestContext& context);

// LIST_PAGE: one page of a directory, at most kListPageBytes of reply, from
// the place its cookie names. Holds nothing between pages: the cookie is the
// directory's own offset of the next entry.
Reply handleListPage(const listPageRequest& request, RequestContext& context);

}  // namespace peekfs
