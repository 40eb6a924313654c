// The JSON codec for request and reply bodies, driven by a declaration of each
// record's members:
//
//   template <> struct json::Record<statReply> {
//     using R = statReply;
//     static constexpr std::string_view name = "statReply";
//     static constexpr auto members = json::members<R>(field<R, &R::Mode>("mode"), ...);
//   };
//
// Field types: std::string, int64_t, uint64_t, uint32_t, bool, another record,
// and std::vector of any of these.
//
// Writing is compact, with members in ascending byte order of their names.
// Strings are escaped so that the output is valid UTF-8 and safe to embed in
// HTML: bytes that are not valid UTF-8 become \ufffd, or with Strings::kExact
// the escapes \udc80 to \udcff, which read back as the bytes themselves.
// A member of type std::optional<T> is left out while it holds nothing.
//
// Reading checks the syntax of the whole body first, then fills the fields.
// Member names match exactly or, failing that, case-insensitively. Members
// that match no field are skipped, a repeated member overwrites the earlier
// one, and null leaves a scalar field unchanged and empties a list. A value of
// the wrong kind does not stop decoding; the first one in document order is
// reported.
//
// Nothing here recurses over the nesting of the input, so bodies nested 10000
// deep are safe on small thread stacks. All functions are safe for concurrent
// use on distinct records.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/status.h"

namespace peekfs::json {

// Specialised for every record type R, with `name` (used in error texts) and
// `members` (made by json::members).
template <class R>
struct Record;

// How strings carry bytes that are not part of valid UTF-8 (in names and
// paths, which are bytes). Valid UTF-8 is the same in both.
enum class Strings : uint8_t {
  // Each such byte becomes U+FFFD, in both directions: what every session
  // speaks unless it negotiated exact bytes.
  kReplaced,
  // Written as the lone low surrogate escape \udc80 to \udcff (0x80 to 0xff);
  // read back from that escape, or taken as it stands when sent raw.
  kExact,
};

namespace detail {

class Cursor;
class Errors;

// The member being decoded and the members that enclose it, for error texts
// such as `member "results.entries.size"`.
struct Path {
  const Path* parent = nullptr;
  std::string_view name;
};

}  // namespace detail

// One declared member of record R: its JSON name and the functions that write
// and read the field behind it.
template <class R>
struct Member {
  std::string_view name;
  void (*encode)(std::string& out, const R& record, Strings strings) = nullptr;
  // Whether the member is written; null for members always written.
  bool (*present)(const R& record) = nullptr;
  void (*decode)(detail::Cursor& in, R& record, const detail::Path& where,
                 detail::Errors& errors) = nullptr;
};

namespace detail {

enum class Kind : uint8_t { kObject, kArray, kString, kNumber, kBool, kNull };

// The element counts of the larger arrays of a body, found by the syntax
// check, so that decoding can size a list once rather than grow it step by
// step (which copies it and touches fresh memory at every step).
struct ArraySizes {
  // Arrays of fewer elements are not noted: growing them is cheap, and the
  // notes stay few (a noted array takes at least twice this many bytes).
  static constexpr uint32_t kNoted = 64;
  struct Size {
    size_t offset;  // of the opening bracket
    size_t elements;
  };
  std::vector<Size> sizes;  // ascending offsets
};

// A read position in a body that has passed checkSyntax. Every method relies
// on that check: none of them re-validates.
class Cursor {
 public:
  explicit Cursor(std::string_view text, const ArraySizes* sizes = nullptr,
                  Strings strings = Strings::kReplaced)
      : text_(text), sizes_(sizes), strings_(strings) {}

  // Skips whitespace and tells the kind of the value that starts there.
  Kind peek();
  // REQUIRES: peek() == kObject. Consumes the opening brace.
  void enterObject();
  // Reads the next member's key and consumes the colon after it; false (and
  // the closing brace consumed) when the object has no more members. The key
  // is a view of the body when it holds no escape, else of `scratch`, which
  // holds it unescaped.
  bool nextMember(std::string& scratch, std::string_view& key);
  // REQUIRES: peek() == kArray. Consumes the opening bracket.
  void enterArray();
  // True when another element follows; false (and the closing bracket
  // consumed) at the end of the array.
  bool nextElement();
  // The elements of the array just entered when the syntax check noted them,
  // else 0. REQUIRES: enterArray() was the last call.
  size_t noteElements();
  // REQUIRES: peek() == kString. Replaces `out` with the unescaped string.
  void readString(std::string& out);
  // REQUIRES: peek() == kNumber. Gives the number as written.
  std::string_view readNumber();
  // REQUIRES: peek() == kNumber. Reads the number into `value` when it is an
  // integer that T holds, and tells whether it was; leaves it unread otherwise.
  template <class T>
  bool readInteger(T& value);
  // Skips the value here, however deeply nested, without recursion.
  void skipValue();
  // Records a type error for the value here, which a field of `type` cannot
  // hold, unless an earlier one is recorded, and skips the value.
  void mismatch(const Path& where, std::string_view type, Errors& errors);
  // Names the value here as error texts do ("array", "number 1.5", ...),
  // without consuming it.
  std::string describeValue();

 private:
  void skipWhitespace();
  size_t stringEnd(size_t open) const;  // REQUIRES: text_[open] is an opening quote
  // The text between the quotes of the string at pos_, when it holds only
  // ASCII characters other than the backslash (nothing to unescape or
  // replace), with pos_ moved past it; else nothing is consumed.
  bool plainString(std::string_view& body);
  size_t tokenEnd(size_t start) const;  // the end of a number or literal

  std::string_view text_;
  size_t pos_ = 0;
  const ArraySizes* sizes_;
  Strings strings_;
  size_t nextSize_ = 0;  // the first note not passed yet
};

// The first type error met while filling a record.
class Errors {
 public:
  bool any() const { return !first_.empty(); }
  void add(std::string message) {
    if (!any()) first_ = std::move(message);
  }
  Status status() && { return any() ? Status::Invalid(std::move(first_)) : Status::Ok(); }

 private:
  std::string first_;
};

// Ok when `text` is exactly one JSON value surrounded by optional whitespace,
// nested at most 10000 deep; otherwise the error text of the first problem.
// Notes the sizes of the larger arrays into `sizes` when given.
Status checkSyntax(std::string_view text, ArraySizes* sizes = nullptr);

// Appends `s` as a quoted, escaped JSON string.
void appendQuoted(std::string& out, std::string_view s, Strings strings = Strings::kReplaced);
// Appends the unescaped form of `body`, the text between the quotes of a
// syntactically valid JSON string.
void appendUnescaped(std::string& out, std::string_view body, Strings strings = Strings::kReplaced);

void appendInteger(std::string& out, int64_t v);
void appendInteger(std::string& out, uint64_t v);

void decodeScalar(Cursor& in, std::string& field, const Path& where, Errors& errors);
void decodeScalar(Cursor& in, int64_t& field, const Path& where, Errors& errors);
void decodeScalar(Cursor& in, uint64_t& field, const Path& where, Errors& errors);
void decodeScalar(Cursor& in, uint32_t& field, const Path& where, Errors& errors);
void decodeScalar(Cursor& in, bool& field, const Path& where, Errors& errors);

// "cannot decode <value> into member "<a.b.c>" of type <type>"
std::string typeErrorText(std::string_view value, const Path& where, std::string_view type);
// "cannot decode <value> into object of type <recordName>"
std::string topLevelTypeErrorText(std::string_view value, std::string_view recordName);

// The index of the member that `key` fills: the exact name, else the first
// name equal under case folding; -1 when none.
int findMember(std::span<const std::string_view> names, std::string_view key);

// Called only while building a member list at compile time, and never
// defined: reaching it makes the build fail. Member names must be non-empty,
// made of ASCII letters, digits and '_', and distinct ignoring case.
void memberNamesMustBeDistinctIdentifiers();

template <class M>
struct MemberPointer;
template <class T, class C>
struct MemberPointer<T C::*> {
  using Type = T;
};

template <class T>
concept IsRecord = requires {
  Record<T>::members;
};

template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static constexpr std::string_view typeName = "string";
  static void encode(std::string& out, const std::string& v, Strings strings) {
    appendQuoted(out, v, strings);
  }
  static void decode(Cursor& in, std::string& v, const Path& where, Errors& errors) {
    decodeScalar(in, v, where, errors);
  }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view typeName = "bool";
  static void encode(std::string& out, bool v, Strings) { out.append(v ? "true" : "false"); }
  static void decode(Cursor& in, bool& v, const Path& where, Errors& errors) {
    decodeScalar(in, v, where, errors);
  }
};

template <class T>
struct IntegerCodec {
  static void encode(std::string& out, T v, Strings) {
    if constexpr (std::is_signed_v<T>) {
      appendInteger(out, static_cast<int64_t>(v));
    } else {
      appendInteger(out, static_cast<uint64_t>(v));
    }
  }
  static void decode(Cursor& in, T& v, const Path& where, Errors& errors) {
    decodeScalar(in, v, where, errors);
  }
};

template <>
struct Codec<int64_t> : IntegerCodec<int64_t> {
  static constexpr std::string_view typeName = "int64";
};
template <>
struct Codec<uint64_t> : IntegerCodec<uint64_t> {
  static constexpr std::string_view typeName = "uint64";
};
template <>
struct Codec<uint32_t> : IntegerCodec<uint32_t> {
  static constexpr std::string_view typeName = "uint32";
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view typeName = "list";
  static void encode(std::string& out, const std::vector<T>& v, Strings strings) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i != 0) out.push_back(',');
      Codec<T>::encode(out, v[i], strings);
    }
    out.push_back(']');
  }
  // An array replaces the list; a null element becomes a default element.
  static void decode(Cursor& in, std::vector<T>& v, const Path& where, Errors& errors) {
    Kind kind = in.peek();
    if (kind == Kind::kNull) {
      v.clear();
      in.skipValue();
      return;
    }
    if (kind != Kind::kArray) return in.mismatch(where, typeName, errors);
    v.clear();
    in.enterArray();
    v.reserve(in.noteElements());
    while (in.nextElement()) {
      v.emplace_back();
      Codec<T>::decode(in, v.back(), where, errors);
    }
  }
};

// Written only while it holds a value; null or a value fills it.
template <class T>
struct Codec<std::optional<T>> {
  static constexpr std::string_view typeName = Codec<T>::typeName;
  static void encode(std::string& out, const std::optional<T>& v, Strings strings) {
    Codec<T>::encode(out, *v, strings);  // only called when present
  }
  static void decode(Cursor& in, std::optional<T>& v, const Path& where, Errors& errors) {
    if (in.peek() == Kind::kNull) return in.skipValue();
    if (!v) v.emplace();
    Codec<T>::decode(in, *v, where, errors);
  }
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class R>
inline constexpr auto memberNames = [] {
  std::array<std::string_view, Record<R>::members.size()> names{};
  for (size_t i = 0; i < names.size(); ++i) names[i] = Record<R>::members[i].name;
  return names;
}();

// The text before each member's value, `,"name":`, built at compile time
// for each record type: one append per member rather than four. Names need
// no escaping (checked at compile time).
template <class R>
struct MemberKeys {
  static constexpr size_t kLongest = [] {
    size_t longest = 0;
    for (const Member<R>& m : Record<R>::members) longest = std::max(longest, m.name.size());
    return longest + 4;
  }();
  struct Key {
    std::array<char, kLongest> text{};
    size_t size = 0;
  };
  static constexpr auto keys = [] {
    std::array<Key, Record<R>::members.size()> all{};
    for (size_t i = 0; i < all.size(); ++i) {
      Key& k = all[i];
      k.text[k.size++] = ',';
      k.text[k.size++] = '"';
      for (char c : Record<R>::members[i].name) k.text[k.size++] = c;
      k.text[k.size++] = '"';
      k.text[k.size++] = ':';
    }
    return all;
  }();
};

template <class R>
void encodeObject(std::string& out, const R& record, Strings strings) {
  constexpr auto& keys = MemberKeys<R>::keys;
  out.push_back('{');
  bool first = true;
  for (size_t i = 0; i < keys.size(); ++i) {
    const Member<R>& m = Record<R>::members[i];
    if (m.present != nullptr && !m.present(record)) continue;
    // The first member's key goes without its comma.
    size_t skip = first ? 1 : 0;
    out.append(keys[i].text.data() + skip, keys[i].size - skip);
    first = false;
    m.encode(out, record, strings);
  }
  out.push_back('}');
}

// REQUIRES: in.peek() == kObject. `parent` is null for the top-level object.
template <class R>
void decodeObject(Cursor& in, R& record, const Path* parent, Errors& errors) {
  constexpr auto& names = memberNames<R>;
  in.enterObject();
  std::string scratch;
  std::string_view key;
  size_t next = 0;  // members usually come in the order they are written
  while (in.nextMember(scratch, key)) {
    int index =
        next < names.size() && names[next] == key ? static_cast<int>(next) : findMember(names, key);
    if (index < 0) {
      in.skipValue();
      continue;
    }
    next = static_cast<size_t>(index) + 1;
    const Member<R>& m = Record<R>::members[static_cast<size_t>(index)];
    m.decode(in, record, Path{parent, m.name}, errors);
  }
}

template <IsRecord T>
struct Codec<T> {
  static constexpr std::string_view typeName = "object";
  static void encode(std::string& out, const T& v, Strings strings) {
    encodeObject(out, v, strings);
  }
  // null leaves the record as it is.
  static void decode(Cursor& in, T& v, const Path& where, Errors& errors) {
    Kind kind = in.peek();
    if (kind == Kind::kObject) return decodeObject(in, v, &where, errors);
    if (kind == Kind::kNull) return in.skipValue();
    in.mismatch(where, typeName, errors);
  }
};

template <class R, class Part>
struct PartSize;
template <class R>
struct PartSize<R, Member<R>> {
  static constexpr size_t value = 1;
};
template <class R, size_t N>
struct PartSize<R, std::array<Member<R>, N>> {
  static constexpr size_t value = N;
};

template <class R, size_t N>
constexpr void appendPart(std::array<Member<R>, N>& all, size_t& used, const Member<R>& m) {
  all[used++] = m;
}
template <class R, size_t N, size_t M>
constexpr void appendPart(std::array<Member<R>, N>& all, size_t& used,
                          const std::array<Member<R>, M>& ms) {
  for (const Member<R>& m : ms) all[used++] = m;
}

constexpr char foldAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

constexpr bool isIdentifier(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

constexpr bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (foldAscii(a[i]) != foldAscii(b[i])) return false;
  }
  return true;
}

template <class R, size_t N>
constexpr void sortByName(std::array<Member<R>, N>& ms) {
  for (size_t i = 1; i < N; ++i) {
    for (size_t j = i; j > 0 && ms[j].name < ms[j - 1].name; --j) {
      Member<R> t = ms[j];
      ms[j] = ms[j - 1];
      ms[j - 1] = t;
    }
  }
}

}  // namespace detail

// A member named `name` for the field `record.*Ptr`. Ptr may point into a base
// class of R.
template <class R, auto Ptr>
constexpr Member<R> field(std::string_view name) {
  using T = typename detail::MemberPointer<decltype(Ptr)>::Type;
  Member<R> m;
  m.name = name;
  m.encode = [](std::string& out, const R& record, Strings strings) {
    detail::Codec<T>::encode(out, record.*Ptr, strings);
  };
  if constexpr (detail::IsOptional<T>::value) {
    m.present = [](const R& record) { return (record.*Ptr).has_value(); };
  }
  m.decode = [](detail::Cursor& in, R& record, const detail::Path& where, detail::Errors& errors) {
    detail::Codec<T>::decode(in, record.*Ptr, where, errors);
  };
  return m;
}

// Gathers members (each part is a Member<R> or an array of them) into one array
// sorted by name. Invalid or repeated names fail the build.
template <class R, class... Parts>
consteval auto members(const Parts&... parts) {
  constexpr size_t total = (detail::PartSize<R, Parts>::value + ... + 0);
  std::array<Member<R>, total> all{};
  size_t used = 0;
  (detail::appendPart(all, used, parts), ...);
  detail::sortByName(all);
  for (size_t i = 0; i < total; ++i) {
    if (!detail::isIdentifier(all[i].name)) detail::memberNamesMustBeDistinctIdentifiers();
    for (size_t j = 0; j < i; ++j) {
      if (detail::equalIgnoringCase(all[i].name, all[j].name)) {
        detail::memberNamesMustBeDistinctIdentifiers();
      }
    }
  }
  return all;
}

// The compact JSON object for `record`.
template <class R>
std::string encode(const R& record, Strings strings = Strings::kReplaced) {
  std::string out;
  detail::encodeObject(out, record, strings);
  return out;
}

// Appends the compact JSON object for `record` to `out`.
template <class R>
void encodeTo(std::string& out, const R& record, Strings strings = Strings::kReplaced) {
  detail::encodeObject(out, record, strings);
}

// Appends `s` as a JSON string, escaped as every string member is.
inline void encodeStringTo(std::string& out, std::string_view s,
                           Strings strings = Strings::kReplaced) {
  detail::appendQuoted(out, s, strings);
}

// Fills `out` from the JSON object in `body`. Gives Ok, or Invalid with the
// text of the syntax error or of the first type error. A body of null leaves
// `out` unchanged; after a type error `out` holds whatever was decoded.
template <class R>
Status decode(std::string_view body, R& out, Strings strings = Strings::kReplaced) {
  detail::ArraySizes sizes;
  if (Status s = detail::checkSyntax(body, &sizes); !s.ok()) return s;
  detail::Cursor in(body, &sizes, strings);
  detail::Kind kind = in.peek();
  if (kind == detail::Kind::kNull) return Status::Ok();
  if (kind != detail::Kind::kObject) {
    return Status::Invalid(detail::topLevelTypeErrorText(in.describeValue(), Record<R>::name));
  }
  detail::Errors errors;
  detail::decodeObject(in, out, nullptr, errors);
  return std::move(errors).status();
}

}  // namespace peekfs::json
