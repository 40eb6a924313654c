/*
 * Turns the text of a count into an exact number or nothing: the signed form strips one sign and
 * leaves the rest to the unsigned one.
 */
#include "client/cli/byte_count.h"

#include <charconv>
#include <utility>

namespace peekfs::cli {

std::optional<uint64_t> parseByteCount(std::string_view text, bool units) {
  uint64_t n = 0;
  // Accepts no sign or leading blank and stops at the first non-digit: "4K" gives n = 4 with end
  // at the K.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end == text.data()) return std::nullopt;
  std::string_view suffix(end, static_cast<size_t>(text.data() + text.size() - end));
  if (suffix.empty()) return n;
  if (!units) return std::nullopt;
  const std::pair<std::string_view, uint64_t> table[] = {
      {"b", 512},
      {"K", 1ull << 10},
      {"KiB", 1ull << 10},
      {"kB", 1000},
      {"M", 1ull << 20},
      {"MiB", 1ull << 20},
      {"MB", 1000000},
      {"G", 1ull << 30},
      {"GiB", 1ull << 30},
      {"GB", 1000000000},
      {"T", 1ull << 40},
      {"TiB", 1ull << 40},
      {"TB", 1000000000000},
  };
  for (auto [name, unit] : table) {
    if (suffix != name) continue;
    // Divides first, since the product would wrap: with T the largest n is 16777215, and
    // "16777216T" gives nothing.
    if (n > UINT64_MAX / unit) return std::nullopt;
    return n * unit;
  }
  return std::nullopt;
}

std::optional<SignedCount> parseSignedCount(std::string_view text, bool units) {
  SignedCount c;
  if (text.starts_with('+') || text.starts_with('-')) {
    // Kept apart from n, so "-0" and "0" stay distinct; a second sign, as in "+-5", fails in
    // parseByteCount.
    c.sign = text[0];
    text.remove_prefix(1);
  }
  std::optional<uint64_t> n = parseByteCount(text, units);
  if (!n) return std::nullopt;
  c.n = *n;
  return c;
}

}  // namespace peekfs::cli
