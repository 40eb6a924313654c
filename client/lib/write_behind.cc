#include "client/lib/write_behind.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

namespace peekfs::client {

std::unique_ptr<WriteBehindSink> WriteBehindSink::start(ChunkSink writer) {
  std::unique_ptr<WriteBehindSink> sink(new WriteBehindSink(std::move(writer)));
  try {
    sink->thread_ = std::thread([s = sink.get()] { s->writeLoop(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return sink;
}

WriteBehindSink::~WriteBehindSink() {
  (void)finish();
}

void WriteBehindSink::writeLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return written_ < queued_ || closed_; });
    if (written_ == queued_) return;  // closed, and everything written
    Slot& slot = slots_[written_ % slots_.size()];
    bool failed = !failure_.ok();
    lock.unlock();
    Status s = failed ? Status::Ok() : writer_(slot.buffer.span().first(slot.length));
    lock.lock();
    if (!s.ok() && failure_.ok()) failure_ = std::move(s);
    ++written_;
    changed_.notify_all();
  }
}

WriteBehindSink::Slot* WriteBehindSink::freeSlot(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [&] { return queued_ - written_ < slots_.size() || !failure_.ok(); });
  if (!failure_.ok()) return nullptr;
  Slot& slot = slots_[queued_ % slots_.size()];
  if (slot.buffer.size() == 0) slot.buffer = Bytes::Uninitialized(kWriteBehindSlotBytes);
  return &slot;
}

std::span<uint8_t> WriteBehindSink::room(size_t most) {
  std::unique_lock lock(mutex_);
  Slot* slot = freeSlot(lock);
  if (slot == nullptr) return {};
  return slot->buffer.span().first(std::min(most, slot->buffer.size()));
}

Status WriteBehindSink::queue(size_t bytes) {
  // REQUIRES (of the callers): the slot at queued_ is free and holds the bytes.
  std::lock_guard lock(mutex_);
  if (!failure_.ok()) return failure_;
  slots_[queued_ % slots_.size()].length = bytes;
  ++queued_;
  changed_.notify_all();
  return Status::Ok();
}

Status WriteBehindSink::filled(size_t bytes) {
  if (bytes == 0) return Status::Ok();
  return queue(bytes);
}

Status WriteBehindSink::write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    std::span<uint8_t> into = room(data.size());
    if (into.empty()) break;  // the writer failed
    std::memcpy(into.data(), data.data(), into.size());
    if (Status s = queue(into.size()); !s.ok()) return s;
    data = data.subspan(into.size());
  }
  std::lock_guard lock(mutex_);
  return failure_;
}

Status WriteBehindSink::finish() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  return failure_;
}

}  // namespace peekfs::client
