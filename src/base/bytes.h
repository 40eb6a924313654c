// An owned byte buffer of a fixed size whose contents start uninitialised,
// so that a read that is about to overwrite it pays for no zero-filling and
// untouched pages of a large buffer are never committed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace peekfs {

class Bytes {
 public:
  Bytes() = default;
  static Bytes Uninitialized(size_t size) {
    Bytes b;
    if (size != 0) b.data_ = std::make_unique_for_overwrite<uint8_t[]>(size);
    b.size_ = size;
    return b;
  }
  static Bytes CopyOf(std::span<const uint8_t> src);
  static Bytes CopyOf(std::string_view src);

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<uint8_t> span() { return {data_.get(), size_}; }
  std::span<const uint8_t> span() const { return {data_.get(), size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_.get()), size_}; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

}  // namespace peekfs
