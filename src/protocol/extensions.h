// Extensions of the protocol, negotiated in HELLO.
//
// A client that wants any adds the member "extensions" (a list of names) to
// its HELLO; the helper answers with the list it accepts, in the member of the
// same name. A session that negotiated nothing is served exactly as if no
// extension existed: the requests they add are "unsupported opcode" there.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace peekfs {

enum class Extension : uint8_t {
  kReadlink,    // READLINK: a link's target, exactly
  kListPages,   // LIST_PAGE: one directory in pages of bounded size
  kStatIds,     // dev, gid, ino, nlink and uid in OPEN, STAT and listing replies
  kExactBytes,  // strings carry bytes that are not valid UTF-8 exactly, both ways
  kListNames,   // LIST_NAMES: directories listed as names and types, without a status per entry
  kChangeTime,  // ctime_ns in OPEN, STAT and listing replies
};

// The name as it travels: "readlink", "list_pages", "stat_ids", "exact_bytes",
// "list_names", "change_time".
std::string_view extensionName(Extension extension);
// The extension of that name, matched exactly; nothing for any other name.
std::optional<Extension> parseExtension(std::string_view name);

// A set of extensions. A plain value: copy it freely.
class Extensions {
 public:
  constexpr Extensions() = default;
  static Extensions all();
  // The known names among `names`, without repeats.
  static Extensions parse(std::span<const std::string> names);

  bool has(Extension e) const { return (bits_ & bit(e)) != 0; }
  bool none() const { return bits_ == 0; }
  void add(Extension e) { bits_ |= bit(e); }
  // This set without `e`.
  Extensions without(Extension e) const {
    Extensions set = *this;
    set.bits_ &= ~bit(e);
    return set;
  }
  // The names, in the order of the enum.
  std::vector<std::string> names() const;
  // The names of `requested` that are in this set, in the order asked for,
  // without repeats.
  std::vector<std::string> acceptedOf(std::span<const std::string> requested) const;

  friend bool operator==(Extensions, Extensions) = default;

 private:
  static constexpr uint32_t bit(Extension e) { return uint32_t{1} << static_cast<unsigned>(e); }
  uint32_t bits_ = 0;
};

}  // namespace peekfs
