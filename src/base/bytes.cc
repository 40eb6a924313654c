/*
 * Copies borrowed bytes or text into a newly owned buffer.
 */
#include "base/bytes.h"

#include <cstring>

namespace peekfs {

Bytes Bytes::CopyOf(std::span<const uint8_t> src) {
  Bytes b = Uninitialized(src.size());
  // An empty buffer's data() is null, which memcpy forbids.
  if (!src.empty()) std::memcpy(b.data(), src.data(), src.size());
  return b;
}

Bytes Bytes::CopyOf(std::string_view src) {
  return CopyOf(std::span(reinterpret_cast<const uint8_t*>(src.data()), src.size()));
}

}  // namespace peekfs
