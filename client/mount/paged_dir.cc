#include "client/mount/paged_dir.h"

#include "client/mount/attributes.h"

namespace peekfs::mount {
namespace {

// Pages in a row that hold no entry and yet promise more: a helper that
// keeps doing that is not listing anything, and would keep a reader here
// for ever.
constexpr int kMaxEmptyPages = 16;

client::Error stuck() {
  // This listing fails alone: the connection may serve everything else.
  return client::Error::local(Status::Invalid("LIST_PAGE replies hold no entries and no end"));
}

}  // namespace

client::Outcome<bool> PagedDir::start() {
  first_ = 0;
  return fetch("");
}

client::Outcome<bool> PagedDir::fetch(const std::string& cookie) {
  client::Outcome<listPageReply> page = client_.listPage(path_, cookie);
  if (!page.ok()) return page.error();
  page_.clear();
  for (listEntry& e : page->Entries) {
    if (isUsableName(e.Name)) page_.push_back(std::move(e));
  }
  next_ = std::move(page->Next);
  // An empty page with a continuation moves nothing on.
  return !page->Entries.empty() || next_.empty();
}

client::Outcome<const listEntry*> PagedDir::at(size_t index) {
  if (index < first_) {
    client::Outcome<bool> started = start();
    if (!started.ok()) return started.error();
  }
  int empty = 0;
  while (index >= first_ + page_.size()) {
    if (next_.empty()) return nullptr;
    first_ += page_.size();
    std::string cookie = next_;
    client::Outcome<bool> moved = fetch(cookie);
    if (!moved.ok()) return moved.error();
    empty = *moved ? 0 : empty + 1;
    if (empty >= kMaxEmptyPages) return stuck();
  }
  return &page_[index - first_];
}

}  // namespace peekfs::mount
