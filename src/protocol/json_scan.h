// Word-at-a-time scanning for the JSON codec: eight bytes are tested at once
// for the few bytes that end a run of plain string bytes, so long names and
// paths are crossed without a branch per byte.
#pragma once

#include <cstdint>
#include <cstring>

namespace peekfs::json::detail {

inline constexpr uint64_t kByteOnes = 0x0101010101010101u;
inline constexpr uint64_t kByteHighs = 0x8080808080808080u;

inline uint64_t loadWord(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Nonzero exactly when some byte of `w` equals `c`.
inline uint64_t hasByte(uint64_t w, uint8_t c) {
  uint64_t v = w ^ (kByteOnes * c);
  return (v - kByteOnes) & ~v & kByteHighs;
}

// Nonzero exactly when some byte of `w` is below `n`. REQUIRES: n <= 128.
inline uint64_t hasByteBelow(uint64_t w, uint8_t n) {
  return (w - kByteOnes * n) & ~w & kByteHighs;
}

// Nonzero exactly when some byte of `w` is 0x80 or above.
inline uint64_t hasHighByte(uint64_t w) {
  return w & kByteHighs;
}

// Advances `p` by whole words while `stops(word)` is zero and eight bytes
// remain before `end`; the byte at the result still has to be looked at.
template <class Stops>
const uint8_t* skipWords(const uint8_t* p, const uint8_t* end, Stops stops) {
  while (end - p >= 8 && stops(loadWord(p)) == 0) p += 8;
  return p;
}

}  // namespace peekfs::json::detail
