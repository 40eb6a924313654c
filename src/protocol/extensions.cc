#include "protocol/extensions.h"

#include <array>

namespace peekfs {
namespace {

// In the order of the enum, so that an extension indexes its own name.
constexpr std::array<std::string_view, 6> kNames = {"readlink",    "list_pages", "stat_ids",
                                                    "exact_bytes", "list_names", "change_time"};

}  // namespace

std::string_view extensionName(Extension extension) {
  return kNames[static_cast<size_t>(extension)];
}

std::optional<Extension> parseExtension(std::string_view name) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<Extension>(i);
  }
  return std::nullopt;
}

Extensions Extensions::all() {
  Extensions set;
  for (size_t i = 0; i < kNames.size(); ++i) set.add(static_cast<Extension>(i));
  return set;
}

Extensions Extensions::parse(std::span<const std::string> names) {
  Extensions set;
  for (const std::string& name : names) {
    // An unknown name is skipped and a repeated one sets the same bit again, so neither makes
    // parsing fail.
    if (auto e = parseExtension(name)) set.add(*e);
  }
  return set;
}

std::vector<std::string> Extensions::names() const {
  std::vector<std::string> out;
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (has(static_cast<Extension>(i))) out.emplace_back(kNames[i]);
  }
  return out;
}

std::vector<std::string> Extensions::acceptedOf(std::span<const std::string> requested) const {
  std::vector<std::string> out;
  Extensions taken;
  for (const std::string& name : requested) {
    auto e = parseExtension(name);
    // With a set of readlink and stat_ids, a request for "stat_ids", "foo", "stat_ids", "readlink"
    // gives "stat_ids", "readlink": `taken` stops the repeat.
    if (!e || !has(*e) || taken.has(*e)) continue;
    taken.add(*e);
    out.push_back(name);
  }
  return out;
}

}  // namespace peekfs
