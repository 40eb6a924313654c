#include "client/mount/file_ahead.h"

#include <algorithm>

namespace peekfs::mount {

FileAhead::FileAhead(client::Client& client, FileAheadSettings settings,
                     std::function<void(const client::Error&)> onFailure)
    : client_(client), settings_(settings), onFailure_(std::move(onFailure)) {
  for (size_t i = 0; i < settings_.threads; ++i) threads_.emplace_back([this] { loop(); });
}

FileAhead::~FileAhead() {
  stop();
  for (std::thread& t : threads_) t.join();
}

void FileAhead::stop() {
  {
    std::lock_guard guard(lock_);
    stop_ = true;
    queue_.clear();
  }
  queued_.notify_all();
  fetched_.notify_all();
}

void FileAhead::dropExpired(Clock::time_point now) {
  std::erase_if(slots_, [&](const auto& s) {
    return (s.second.state == Slot::State::kDone && s.second.expires <= now) ||
           s.second.state == Slot::State::kFailed;
  });
}

void FileAhead::fetch(const std::vector<std::string>& paths) {
  std::lock_guard guard(lock_);
  if (stop_) return;
  dropExpired(Clock::now());
  for (const std::string& path : paths) {
    if (slots_.size() >= settings_.maxHeld) break;
    if (slots_.try_emplace(path).second) {
      queue_.push_back(path);
      queued_.notify_one();
    }
  }
}

std::optional<WholeFile> FileAhead::take(const std::string& path) {
  std::unique_lock lock(lock_);
  auto it = slots_.find(path);
  if (it == slots_.end()) return std::nullopt;
  if (it->second.state == Slot::State::kQueued) {
    // Not started: the caller's own open is no slower than a fetch.
    std::erase(queue_, path);
    slots_.erase(it);
    return std::nullopt;
  }
  // On its way: its reply comes within the client's time-out.
  ++waiting_;
  fetched_.wait(lock, [&] {
    it = slots_.find(path);
    return stop_ || it == slots_.end() || it->second.state != Slot::State::kFetching;
  });
  --waiting_;
  if (it == slots_.end() || it->second.state != Slot::State::kDone ||
      it->second.expires <= Clock::now()) {
    if (it != slots_.end() && it->second.state != Slot::State::kFetching) slots_.erase(it);
    return std::nullopt;
  }
  std::optional<WholeFile> file = std::move(it->second.file);
  slots_.erase(it);
  return file;
}

void FileAhead::loop() {
  std::unique_lock lock(lock_);
  for (;;) {
    queued_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    std::string path = std::move(queue_.front());
    queue_.pop_front();
    auto it = slots_.find(path);
    if (it == slots_.end()) continue;
    it->second.state = Slot::State::kFetching;
    lock.unlock();
    std::optional<WholeFile> file = fetchOne(path);
    lock.lock();
    it = slots_.find(path);
    if (it != slots_.end()) {
      if (file) {
        it->second.file = std::move(*file);
        it->second.state = Slot::State::kDone;
        it->second.expires = Clock::now() + settings_.keep;
      } else {
        it->second.state = Slot::State::kFailed;
      }
    }
    if (waiting_ > 0) fetched_.notify_all();
  }
}

std::optional<WholeFile> FileAhead::fetchOne(const std::string& path) {
  // Any failure leaves the file to the caller's own open, which reports it.
  client::Outcome<openReply> opened = client_.open(path);
  if (!opened.ok()) {
    if (opened.error().isTransport()) onFailure_(opened.error());
    return std::nullopt;
  }
  std::optional<WholeFile> file;
  if (opened->Size >= 0 && opened->Size <= settings_.maxFileSize) {
    // One byte more than the size: a file that grew since is seen to have.
    auto length = static_cast<uint32_t>(opened->Size + 1);
    client::Outcome<client::Chunk> chunk = client_.read(opened->Handle, 0, length);
    if (!chunk.ok()) {
      if (chunk.error().isTransport()) {
        onFailure_(chunk.error());
        return std::nullopt;
      }
    } else if (chunk->endOfFile && chunk->data().size() <= length) {
      file.emplace();
      file->content.assign(reinterpret_cast<const char*>(chunk->data().data()),
                           chunk->data().size());
      file->attr = {opened->Mode, opened->MtimeNs, static_cast<int64_t>(file->content.size())};
    }
  }
  client::Outcome<closeReply> closed = client_.close(opened->Handle);
  if (!closed.ok()) {
    if (closed.error().isTransport()) onFailure_(closed.error());
    return std::nullopt;
  }
  return file;
}

}  // namespace peekfs::mount
