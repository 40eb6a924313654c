// Counts of bytes and lines as coreutils writes them: "100", "4K", "1MiB",
// "2kB", with an optional sign in front ("-5", "+10") for head and tail.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace peekfs::cli {

struct SignedCount {
  char sign = 0;  // '+', '-' or 0
  uint64_t n = 0;
};

// A number with an optional suffix: b (512), K/KiB (1024), kB (1000), M/MiB,
// MB, G/GiB, GB, T/TiB, TB (`units` false: digits only). Nothing on overflow
// or any other text.
std::optional<uint64_t> parseByteCount(std::string_view text, bool units = true);
std::optional<SignedCount> parseSignedCount(std::string_view text, bool units);

}  // namespace peekfs::cli
