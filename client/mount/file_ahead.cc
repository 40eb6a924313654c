/*
 * Fetches small files on one background thread and hands each out once. A path gets a slot and a
 * queue entry in fetch; loop moves a batch of queued paths to kFetching, fetchBatch opens, reads
 * and closes them with lock_ released, and settle stores each result and wakes the waiting takes.
 * lock_ guards the queue, the slots, the waiting count and the stop flag.
 */
#include "client/mount/file_ahead.h"

#include <algorithm>

namespace peekfs::mount {

FileAhead::FileAhead(client::Client& client, FileAheadSettings settings,
                     std::function<void(const client::Error&)> onFailure)
    : client_(client), settings_(settings), onFailure_(std::move(onFailure)) {
  thread_ = std::thread([this] { loop(); });
}

FileAhead::~FileAhead() {
  stop();
  // A batch already under way is finished first; only then does the thread see stop_.
  thread_.join();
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
  // Clearing failed slots first lets their paths be queued again and frees room under the bound.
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
  // The slot is looked up anew at each check, since lock_ was released and another take may have
  // erased it. Of two takes for one path, only one can get the file.
  fetched_.wait(lock, [&] {
    it = slots_.find(path);
    return stop_ || it == slots_.end() || it->second.state != Slot::State::kFetching;
  });
  --waiting_;
  if (it == slots_.end() || it->second.state != Slot::State::kDone ||
      it->second.expires <= Clock::now()) {
    // A slot still in kFetching, seen here after a stop, stays for settle.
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
    std::vector<std::string> batch;
    // At least one, because a batch of 0 would leave the queue as it is and this loop spinning.
    while (!queue_.empty() && batch.size() < std::max<size_t>(settings_.batch, 1)) {
      std::string path = std::move(queue_.front());
      queue_.pop_front();
      auto it = slots_.find(path);
      if (it == slots_.end()) continue;
      it->second.state = Slot::State::kFetching;
      batch.push_back(std::move(path));
    }
    // settle takes lock_ itself and would deadlock if it were still held; fetch and take also go
    // on during the round trips.
    lock.unlock();
    fetchBatch(batch);
    lock.lock();
  }
}

void FileAhead::settle(const std::string& path, std::optional<WholeFile> file) {
  std::lock_guard guard(lock_);
  auto it = slots_.find(path);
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

void FileAhead::fetchBatch(const std::vector<std::string>& paths) {
  // Any failure leaves a file to the caller's own open, which reports it.
  std::vector<client::Outcome<openReply>> opened = client_.openEach(paths);
  std::vector<std::optional<uint64_t>> reads(paths.size());
  std::vector<uint64_t> handles;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!opened[i].ok()) {
      // Called without lock_, so the callback may call stop().
      if (opened[i].error().isTransport()) onFailure_(opened[i].error());
      continue;
    }
    // Noted before the size check, so that a file too large to fetch has its handle closed too.
    handles.push_back(opened[i]->Handle);
    if (opened[i]->Size < 0 || opened[i]->Size > settings_.maxFileSize) continue;
    client::Outcome<uint64_t> id = client_.sendRead(opened[i]->Handle, 0, readLength(*opened[i]));
    if (id.ok()) {
      reads[i] = *id;
    } else if (id.error().isTransport()) {
      onFailure_(id.error());
    }
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    // A path without a READ settles as failed, which ends the wait of its take. The CLOSEs follow,
    // so that no take waits for them.
    settle(paths[i], reads[i] ? wholeFrom(*opened[i], *reads[i]) : std::nullopt);
  }
  for (const client::Outcome<closeReply>& closed : client_.closeEach(handles)) {
    if (!closed.ok() && closed.error().isTransport()) onFailure_(closed.error());
  }
}

uint32_t FileAhead::readLength(const openReply& opened) {
  // One byte more than the size: a file that grew since is seen to have.
  return static_cast<uint32_t>(opened.Size + 1);
}

std::optional<WholeFile> FileAhead::wholeFrom(const openReply& opened, uint64_t readId) {
  client::Outcome<client::Chunk> chunk = client_.awaitRead(readId);
  if (!chunk.ok()) {
    if (chunk.error().isTransport()) onFailure_(chunk.error());
    return std::nullopt;
  }
  // For a reported size of 100 the READ asks for 101 bytes. A file grown to 150 that fills them
  // without the end flag is refused; one cut to 40 that comes back with the flag is kept, and gets
  // 40 as its size below.
  if (!chunk->endOfFile || chunk->data().size() > readLength(opened)) return std::nullopt;
  WholeFile file;
  file.content.assign(reinterpret_cast<const char*>(chunk->data().data()), chunk->data().size());
  file.attr = remoteAttrOf(opened);
  file.attr.size = static_cast<int64_t>(file.content.size());
  return file;
}

}  // namespace peekfs::mount
