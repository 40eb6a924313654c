#include "client/mount/open_file.h"

#include <algorithm>

namespace peekfs::mount {
namespace {

// Kernel reads of one stream may arrive slightly out of order (several run
// at once); a read this close to where the last one ended still counts as
// sequential.
constexpr uint64_t kNear = 2 << 20;

bool isNear(uint64_t offset, uint64_t lastEnd) {
  return offset + kNear >= lastEnd && offset <= lastEnd + kNear;
}

}  // namespace

struct OpenFile::Pending {
  enum class State { kSent, kAwaiting, kDone };
  uint64_t offset = 0;
  uint32_t length = 0;
  uint64_t id = 0;
  State state = State::kSent;
  std::optional<client::Outcome<client::Chunk>> reply;

  uint64_t end() const { return offset + length; }
};

OpenFile::OpenFile(client::Client& client, uint64_t handle, int64_t sizeAtOpen, ReadAhead ahead)
    : client_(client),
      handle_(handle),
      sizeAtOpen_(static_cast<uint64_t>(std::max<int64_t>(sizeAtOpen, 0))),
      ahead_(ahead) {}

OpenFile::OpenFile(client::Client& client, std::string content)
    : client_(client),
      handle_(0),
      sizeAtOpen_(content.size()),
      whole_(std::make_shared<const std::string>(std::move(content))) {}

size_t ReadData::size() const {
  size_t n = rest.size();
  for (const auto& piece : pieces) n += piece.size();
  return n;
}

client::Outcome<ReadData> OpenFile::read(uint64_t offset, uint32_t size) {
  if (whole_) {
    ReadData data;
    if (offset < whole_->size()) {
      data.keep.push_back(whole_);
      data.pieces.push_back(
          std::span(reinterpret_cast<const uint8_t*>(whole_->data()), whole_->size())
              .subspan(offset, std::min<uint64_t>(size, whole_->size() - offset)));
    }
    return data;
  }
  Lock lock(lock_);
  if (broken_) return *broken_;
  bool sequential = isNear(offset, lastEnd_);
  streak_ = sequential ? streak_ + 1 : 0;
  lastEnd_ = std::max(lastEnd_, offset + size);
  if (!sequential) lastEnd_ = offset + size;
  if (covers(offset)) return fromAhead(lock, offset, size);
  // Kernel reads of a stream run several at a time: one may start past the
  // window. Widen the window to it instead of starting over.
  if (!window_.empty() && offset >= window_.back()->end() &&
      offset <= window_.back()->end() + kNear) {
    return fromAhead(lock, offset, size);
  }
  bool straggler = !window_.empty() && offset < window_.front()->offset;
  // Worth reading ahead: a stream (or the start of a file) that goes on
  // past this read.
  bool stream = sequential && (streak_ >= 2 || offset == 0) && offset + size < sizeAtOpen_;
  if (!straggler && stream) {
    drainAll(lock);
    if (broken_) return *broken_;
    endSent_ = false;
    extend(offset, offset + static_cast<uint64_t>(ahead_.chunkSize) * ahead_.depth);
    return fromAhead(lock, offset, size);
  }
  if (!straggler && !sequential && !window_.empty()) drainAll(lock);
  lock.unlock();
  client::Outcome<std::string> bytes = direct(offset, size);
  if (!bytes.ok()) return bytes.error();
  ReadData data;
  data.rest = std::move(*bytes);
  return data;
}

bool OpenFile::covers(uint64_t offset) const {
  return !window_.empty() && window_.front()->offset <= offset && offset < window_.back()->end();
}

void OpenFile::extend(uint64_t from, uint64_t until) {
  uint64_t next = window_.empty() ? from : window_.back()->end();
  // Past the size seen at open only what the kernel asks for is read.
  uint64_t known = std::max(sizeAtOpen_, from + 1);
  until = std::min(until, known);
  while (!broken_ && !endSent_ && next < until) {
    sendAhead(next, ahead_.chunkSize);
    next += ahead_.chunkSize;
  }
}

void OpenFile::sendAhead(uint64_t offset, uint32_t length) {
  auto p = std::make_shared<Pending>();
  p->offset = offset;
  p->length = length;
  client::Outcome<uint64_t> id = client_.sendRead(handle_, p->offset, p->length);
  if (!id.ok()) {
    broken_ = id.error();
    return;
  }
  p->id = *id;
  window_.push_back(p);
  if (p->end() >= sizeAtOpen_) endSent_ = true;
}

void OpenFile::readStart(uint32_t length) {
  if (whole_) return;
  Lock lock(lock_);
  if (length == 0 || !window_.empty() || broken_) return;
  sendAhead(0, length);
}

void OpenFile::settle(Lock& lock, const std::shared_ptr<Pending>& p) {
  for (;;) {
    if (p->state == Pending::State::kDone) return;
    if (p->state == Pending::State::kSent) {
      p->state = Pending::State::kAwaiting;
      lock.unlock();
      client::Outcome<client::Chunk> reply = client_.awaitRead(p->id);
      lock.lock();
      if (!reply.ok() && reply.error().isTransport() && !broken_) broken_ = reply.error();
      if (reply.ok() && reply->endOfFile) endSent_ = true;  // nothing to fetch beyond it
      p->reply.emplace(std::move(reply));
      p->state = Pending::State::kDone;
      settled_.notify_all();
      return;
    }
    // Another thread awaits it; its wait ends within the client's time-out.
    settled_.wait(lock);
  }
}

void OpenFile::drainAll(Lock& lock) {
  std::deque<std::shared_ptr<Pending>> old;
  old.swap(window_);
  for (const auto& p : old) settle(lock, p);
}

void OpenFile::dropBefore(Lock& lock, uint64_t offset) {
  // One chunk behind the reader stays for reads that arrive late.
  while (!window_.empty() && window_.front()->end() + ahead_.chunkSize <= offset) {
    std::shared_ptr<Pending> p = window_.front();
    window_.pop_front();
    settle(lock, p);
  }
}

client::Outcome<ReadData> OpenFile::fromAhead(Lock& lock, uint64_t offset, uint32_t size) {
  uint64_t end = offset + size;
  extend(offset, std::max(end, offset + static_cast<uint64_t>(ahead_.chunkSize) * ahead_.depth));
  std::vector<std::shared_ptr<Pending>> needed;
  for (const auto& p : window_) {
    if (p->end() > offset && p->offset < end) needed.push_back(p);
  }
  ReadData out;
  uint64_t pos = offset;
  bool atEnd = false;
  for (const auto& p : needed) {
    settle(lock, p);
    if (!p->reply->ok()) return p->reply->error();
    if (p->offset > pos) break;  // the window moved meanwhile
    const client::Chunk& chunk = **p->reply;
    // A helper that sends more than was asked is not believed beyond that.
    uint64_t have = std::min<uint64_t>(chunk.data().size(), p->length);
    uint64_t stop = std::min(end, p->offset + have);
    if (pos < stop) {
      // Served from the reply itself, which the result keeps alive.
      out.keep.push_back(p);
      out.pieces.push_back(chunk.data().subspan(pos - p->offset, stop - pos));
      pos = stop;
    }
    if (chunk.endOfFile && pos >= p->offset + have) {
      atEnd = true;
      break;
    }
    if (pos < end && have < p->length) break;  // a short READ: the file changed
  }
  dropBefore(lock, offset);
  if (broken_) return *broken_;
  lock.unlock();
  if (atEnd || pos >= end) return out;
  // What the window did not hold (the file grew or shrank since the open).
  client::Outcome<std::string> rest = direct(pos, static_cast<uint32_t>(end - pos));
  if (!rest.ok()) return rest.error();
  out.rest = std::move(*rest);
  return out;
}

client::Outcome<std::string> OpenFile::direct(uint64_t offset, uint32_t size) {
  std::string out;
  while (out.size() < size) {
    auto want = static_cast<uint32_t>(std::min<uint64_t>(size - out.size(), maxReadLength));
    client::Outcome<client::Chunk> chunk = client_.read(handle_, offset + out.size(), want);
    if (!chunk.ok()) return chunk.error();
    size_t have = std::min<size_t>(chunk->data().size(), want);
    out.append(reinterpret_cast<const char*>(chunk->data().data()), have);
    if (chunk->endOfFile || have == 0) break;
  }
  return out;
}

client::Outcome<closeReply> OpenFile::close() {
  if (whole_) return closeReply{};
  Lock lock(lock_);
  drainAll(lock);
  if (broken_) return *broken_;
  lock.unlock();
  return client_.close(handle_);
}

}  // namespace peekfs::mount
