// The reading cursor, scalar fields, member lookup and error texts: the
// non-template part of the codec in json.h.
#include "protocol/json.h"

#include <charconv>

namespace peekfs::json::detail {
namespace {

// The four whitespace bytes JSON allows; std::isspace also takes form feed and vertical tab.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Covers the bytes of numbers and of true, false and null, so a token ends at a comma, bracket,
// quote, colon or whitespace.
bool isTokenByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '+' || c == '.';
}

}  // namespace

template <class T>
bool Cursor::readInteger(T& value) {
  skipWhitespace();
  const char* start = text_.data() + pos_;
  const char* end = text_.data() + text_.size();
  // Parsing "1.5" succeeds with 1 and stops at the dot, so the result waits here until the whole
  // token is known to be an integer.
  T read{};
  // from_chars takes no fraction or exponent and, for unsigned types, no minus sign.
  auto [stop, ec] = std::from_chars(start, end, read);
  // For uint32_t, "4294967296" and "-1" fail through ec, while "12e3" parses as 12 but stops on a
  // token byte. On failure pos_ stays at the number, which decodeInteger relies on to read it
  // again.
  if (ec != std::errc() || (stop != end && isTokenByte(*stop))) return false;
  value = read;
  pos_ = static_cast<size_t>(stop - text_.data());
  return true;
}

namespace {

// Reads one character of `key` at `at` as the ASCII letter it folds to: ASCII
// case, plus the two non-ASCII characters whose simple case folding reaches
// ASCII, U+017F (long s) and U+212A (Kelvin sign). Gives 0 for any other
// non-ASCII character.
char foldedAt(std::string_view key, size_t& at) {
  // Where char is signed, a byte such as 0xC5 would be negative and pass the ASCII test without
  // this cast.
  auto c = static_cast<uint8_t>(key[at]);
  if (c < 0x80) {
    ++at;
    return foldAscii(static_cast<char>(c));
  }
  // substr clamps at the end of the key, so a truncated sequence compares unequal rather than
  // being read past the end.
  if (key.substr(at, 2) == "\xC5\xBF") {
    at += 2;
    return 's';
  }
  if (key.substr(at, 3) == "\xE2\x84\xAA") {
    at += 3;
    return 'k';
  }
  // `at` does not advance here; equalFolded stops at once, since 0 equals no letter of a member
  // name.
  return 0;
}

// REQUIRES: `name` is ASCII.
bool equalFolded(std::string_view key, std::string_view name) {
  size_t at = 0;
  for (char c : name) {
    // Sizes can't be compared up front: a key spelling "size" with U+017F has five bytes and still
    // matches. The end test must precede foldedAt, which reads key[at].
    if (at == key.size() || foldedAt(key, at) != foldAscii(c)) return false;
  }
  return at == key.size();
}

// "results.entries.size"; recursion is bounded by the nesting of the record
// types, not by the input.
void appendDottedName(std::string& out, const Path& where) {
  // Parents are appended first, so the outermost name leads. List elements share the path of their
  // list, so no index appears.
  if (where.parent != nullptr) {
    appendDottedName(out, *where.parent);
    out.push_back('.');
  }
  out.append(where.name);
}

template <class T>
void decodeInteger(Cursor& in, T& field, const Path& where, Errors& errors) {
  Kind kind = in.peek();
  if (kind == Kind::kNull) return in.skipValue();
  if (kind != Kind::kNumber) return in.mismatch(where, Codec<T>::typeName, errors);
  if (in.readInteger(field)) return;
  // This read also moves the cursor past the literal, so it must happen even when an earlier error
  // is already recorded.
  std::string_view literal = in.readNumber();  // a fraction, an exponent, or out of range
  if (!errors.any()) {
    errors.add(typeErrorText("number " + std::string(literal), where, Codec<T>::typeName));
  }
}

}  // namespace

void Cursor::skipWhitespace() {
  while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
}

// Leaves pos_ on the first byte of the value. There is no bounds check, so a value must follow;
// after the syntax check, the default case can only be a digit or a minus sign.
Kind Cursor::peek() {
  skipWhitespace();
  switch (text_[pos_]) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
    case 'f':
      return Kind::kBool;
    case 'n':
      return Kind::kNull;
    default:
      return Kind::kNumber;
  }
}

void Cursor::enterObject() {
  skipWhitespace();
  ++pos_;
}

// The caller must consume each value before calling again, because the next call expects a comma
// or the closing brace. A key held in `scratch` lasts only until that buffer is reused.
bool Cursor::nextMember(std::string& scratch, std::string_view& key) {
  skipWhitespace();
  if (text_[pos_] == '}') {
    ++pos_;
    return false;
  }
  if (text_[pos_] == ',') {
    ++pos_;
    skipWhitespace();
  }
  // A failed plainString leaves pos_ on the opening quote, so readString can start over from
  // there. Keys with non-ASCII bytes take this path too.
  if (!plainString(key)) {
    readString(scratch);
    key = scratch;
  }
  skipWhitespace();
  ++pos_;  // the colon
  return true;
}

void Cursor::enterArray() {
  skipWhitespace();
  ++pos_;
}

size_t Cursor::noteElements() {
  if (sizes_ == nullptr) return 0;
  const std::vector<ArraySizes::Size>& notes = sizes_->sizes;
  // enterArray left pos_ just past the bracket. Notes with smaller offsets belong to arrays that
  // were skipped, and since offsets ascend, nextSize_ never has to go back.
  size_t bracket = pos_ - 1;
  while (nextSize_ < notes.size() && notes[nextSize_].offset < bracket) ++nextSize_;
  if (nextSize_ < notes.size() && notes[nextSize_].offset == bracket) {
    return notes[nextSize_++].elements;
  }
  return 0;
}

// May leave pos_ on whitespace after the comma; the element's decoder skips it through peek.
bool Cursor::nextElement() {
  skipWhitespace();
  if (text_[pos_] == ']') {
    ++pos_;
    return false;
  }
  if (text_[pos_] == ',') ++pos_;
  return true;
}

size_t Cursor::stringEnd(size_t open) const {
  size_t i = open + 1;
  for (;;) {
    char c = text_[i];
    if (c == '"') return i;
    // Stepping over the byte after a backslash keeps an escaped quote from ending the string: in
    // "a\"b" the scan goes from the backslash straight to b.
    i += c == '\\' ? 2 : 1;  // for \uXXXX the hex digits pass as plain bytes
  }
}

// The bounds test matters for a top-level number, which may run to the very end of the text.
size_t Cursor::tokenEnd(size_t start) const {
  while (start < text_.size() && isTokenByte(text_[start])) ++start;
  return start;
}

bool Cursor::plainString(std::string_view& body) {
  size_t start = pos_ + 1;
  size_t i = start;
  for (;;) {
    auto c = static_cast<uint8_t>(text_[i]);
    if (c == '"') break;
    // Even valid UTF-8 is turned down here; appendUnescaped does the checking and any replacement.
    if (c == '\\' || c >= 0x80) return false;
    ++i;
  }
  body = text_.substr(start, i - start);
  pos_ = i + 1;
  return true;
}

void Cursor::readString(std::string& out) {
  skipWhitespace();
  std::string_view plain;
  if (plainString(plain)) {
    out.assign(plain);
    return;
  }
  size_t end = stringEnd(pos_);
  out.clear();
  appendUnescaped(out, text_.substr(pos_ + 1, end - pos_ - 1), strings_);
  pos_ = end + 1;
}

std::string_view Cursor::readNumber() {
  skipWhitespace();
  size_t start = pos_;
  pos_ = tokenEnd(pos_);
  return text_.substr(start, pos_ - start);
}

void Cursor::skipValue() {
  skipWhitespace();
  char c = text_[pos_];
  if (c == '"') {
    pos_ = stringEnd(pos_) + 1;
    return;
  }
  if (c != '{' && c != '[') {
    pos_ = tokenEnd(pos_);
    return;
  }
  // One counter serves braces and brackets, as the syntax check has already matched them. For
  // [{"a":"]"}] it goes 1, 2, 1, 0; the bracket inside the string is never counted.
  size_t depth = 0;
  do {
    c = text_[pos_];
    if (c == '"') {
      pos_ = stringEnd(pos_) + 1;
      // Jumps to the loop condition, which holds: a string met here is inside at least one open
      // bracket.
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    ++pos_;
  } while (depth > 0);
}

std::string Cursor::describeValue() {
  switch (peek()) {
    case Kind::kObject:
      return "object";
    case Kind::kArray:
      return "array";
    case Kind::kString:
      return "string";
    case Kind::kBool:
      return "bool";
    case Kind::kNull:
      return "null";
    case Kind::kNumber:
      break;
  }
  return "number " + std::string(text_.substr(pos_, tokenEnd(pos_) - pos_));
}

void Cursor::mismatch(const Path& where, std::string_view type, Errors& errors) {
  // The description must come before skipValue, since it reads the value at pos_. Skipping then
  // lets decoding go on with the next member or element.
  if (!errors.any()) errors.add(typeErrorText(describeValue(), where, type));
  skipValue();
}

void decodeScalar(Cursor& in, std::string& field, const Path& where, Errors& errors) {
  Kind kind = in.peek();
  if (kind == Kind::kString) return in.readString(field);
  if (kind == Kind::kNull) return in.skipValue();
  in.mismatch(where, Codec<std::string>::typeName, errors);
}

void decodeScalar(Cursor& in, int64_t& field, const Path& where, Errors& errors) {
  decodeInteger(in, field, where, errors);
}
void decodeScalar(Cursor& in, uint64_t& field, const Path& where, Errors& errors) {
  decodeInteger(in, field, where, errors);
}
void decodeScalar(Cursor& in, uint32_t& field, const Path& where, Errors& errors) {
  decodeInteger(in, field, where, errors);
}

void decodeScalar(Cursor& in, bool& field, const Path& where, Errors& errors) {
  Kind kind = in.peek();
  if (kind == Kind::kNull) return in.skipValue();
  if (kind != Kind::kBool) return in.mismatch(where, Codec<bool>::typeName, errors);
  field = in.readNumber() == "true";  // a literal ends where a number would
}

void appendInteger(std::string& out, int64_t v) {
  // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room. It writes no terminator, hence the append by range.
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void appendInteger(std::string& out, uint64_t v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

std::string typeErrorText(std::string_view value, const Path& where, std::string_view type) {
  std::string out = "cannot decode ";
  out.append(value).append(" into member \"");
  appendDottedName(out, where);
  out.append("\" of type ").append(type);
  return out;
}

std::string topLevelTypeErrorText(std::string_view value, std::string_view recordName) {
  std::string out = "cannot decode ";
  out.append(value).append(" into object of type ").append(recordName);
  return out;
}

// The index also serves Record<R>::members, as both arrays share one order. Names are distinct
// ignoring ASCII case, so the folded pass has at most one match.
int findMember(std::span<const std::string_view> names, std::string_view key) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (equalFolded(key, names[i])) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace peekfs::json::detail
