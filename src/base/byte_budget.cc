#include "base/byte_budget.h"

#include <algorithm>

namespace peekfs {

ByteBudget::Share& ByteBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = other.budget_;
    bytes_ = other.bytes_;
    other.budget_ = nullptr;
    other.bytes_ = 0;
  }
  return *this;
}

void ByteBudget::Share::release() {
  if (budget_ != nullptr && bytes_ != 0) budget_->giveBack(bytes_);
  bytes_ = 0;
}

void ByteBudget::Share::growTo(size_t total) {
  ByteBudget& b = *budget_;
  total = std::min(total, b.capacity_);
  if (total <= bytes_) return;
  std::unique_lock lock(b.mu_);
  if (b.used_ + (total - bytes_) <= b.capacity_) {
    b.used_ += total - bytes_;
    bytes_ = total;
    return;
  }
  b.used_ -= bytes_;
  bytes_ = 0;
  b.freed_.notify_all();
  b.freed_.wait(lock, [&] { return b.used_ + total <= b.capacity_; });
  b.used_ += total;
  bytes_ = total;
}

bool ByteBudget::Share::tryGrowTo(size_t total) {
  ByteBudget& b = *budget_;
  total = std::min(total, b.capacity_);
  if (total <= bytes_) return true;
  std::lock_guard lock(b.mu_);
  if (b.used_ + (total - bytes_) > b.capacity_) return false;
  b.used_ += total - bytes_;
  bytes_ = total;
  return true;
}

ByteBudget::Share ByteBudget::take(size_t bytes) {
  bytes = std::min(bytes, capacity_);
  std::unique_lock lock(mu_);
  freed_.wait(lock, [&] { return used_ + bytes <= capacity_; });
  used_ += bytes;
  return Share(this, bytes);
}

size_t ByteBudget::used() {
  std::lock_guard lock(mu_);
  return used_;
}

void ByteBudget::giveBack(size_t bytes) {
  {
    std::lock_guard lock(mu_);
    used_ -= bytes;
  }
  freed_.notify_all();
}

}  // namespace peekfs
