// A directory too large to hold whole, read in pages (the extension
// "list_pages") as the kernel reads on: memory holds one page, whatever the
// directory's size.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "client/lib/client.h"
#include "protocol/messages.h"

namespace peekfs::mount {

// Not safe for concurrent use: the caller serialises the calls.
class PagedDir {
 public:
  // REQUIRES: `client` negotiated "list_pages" and outlives this object.
  PagedDir(client::Client& client, std::string path) : client_(client), path_(std::move(path)) {}

  // Reads the first page, so that a directory that cannot be listed fails
  // when it is opened.
  client::Outcome<bool> start();
  // The entry at `index` (0 is the first); nullptr past the last. Entries
  // come in the helper's order, usable names only. Reading on is cheap;
  // going back reads again from the first page. The pointer holds until the
  // next call.
  client::Outcome<const listEntry*> at(size_t index);

 private:
  // Replaces the page with the one that `cookie` names.
  client::Outcome<bool> fetch(const std::string& cookie);

  client::Client& client_;
  std::string path_;
  std::vector<listEntry> page_;  // the current page's usable entries
  size_t first_ = 0;             // the index of page_[0]
  std::string next_;             // the cookie of the page after; "" after the last
};

}  // namespace peekfs::mount
