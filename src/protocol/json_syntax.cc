// The syntax check that every body passes before any field is filled. It is a
// loop over the bytes with an explicit stack of open containers, so input
// nesting never turns into call depth.
#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

#include "protocol/json.h"

namespace peekfs::json::detail {
namespace {

constexpr size_t kMaxDepth = 10000;
constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

bool isSpace(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(uint8_t c) {
  return c >= '0' && c <= '9';
}
bool isHex(uint8_t c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Bytes that a string holds as they are: all but the quote, the backslash
// and the control characters.
constexpr auto kPlainInString = [] {
  std::array<bool, 256> plain{};
  for (size_t b = 0x20; b < 256; ++b) plain[b] = b != '"' && b != '\\';
  return plain;
}();

void appendCodePoint(std::string& out, uint8_t b) {
  if (b < 0x80) {
    out.push_back(static_cast<char>(b));
    return;
  }
  out.push_back(static_cast<char>(0xC0 | (b >> 6)));
  out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
}

// How an error text shows the offending byte between single quotes: the byte
// read as a Latin-1 character, written as an escape when it does not print.
std::string quotedByte(uint8_t b) {
  static constexpr std::string_view kControlEscapes = "abtnvfr";  // 0x07 .. 0x0D
  char buf[8];
  std::string out = "'";
  if (b == '\'' || b == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(b));
  } else if (b >= 0x07 && b <= 0x0D) {
    out.push_back('\\');
    out.push_back(kControlEscapes[b - 0x07]);
  } else if (b < 0x20 || b == 0x7F) {
    std::snprintf(buf, sizeof buf, "\\x%02x", b);
    out.append(buf);
  } else if ((b >= 0x80 && b <= 0xA0) || b == 0xAD) {
    std::snprintf(buf, sizeof buf, "\\u%04x", b);
    out.append(buf);
  } else {
    appendCodePoint(out, b);
  }
  out.push_back('\'');
  return out;
}

struct SyntaxError {
  bool atEnd = false;
  uint8_t byte = 0;
  std::string_view place;
};

class Checker {
 public:
  Checker(std::string_view text, ArraySizes* sizes)
      : begin_(reinterpret_cast<const uint8_t*>(text.data())),
        p_(begin_),
        end_(p_ + text.size()),
        sizes_(sizes) {}

  std::optional<SyntaxError> run();

 private:
  enum class State : uint8_t { kBeginValue, kAfterKey, kEndValue, kDone };

  State beginValue();
  State afterKey();
  State endValue();
  // Pushes a bracket, unless that would nest too deep (then fails).
  bool enter(char bracket);
  State openObject();
  State openArray();
  void scanString();  // after the opening quote
  void scanEscape();  // after the backslash
  void scanNumber();
  void scanLiteral(std::string_view word);
  bool scanDigits(std::string_view place);  // one or more

  // Skips whitespace; true when a byte follows, else records the end of input.
  bool more();
  bool atEnd() const { return p_ == end_; }
  void fail(std::string_view place) { error_ = SyntaxError{false, *p_, place}; }
  void failAtEnd() { error_ = SyntaxError{true, 0, {}}; }

  // An array is closed: its size is noted when it is large.
  void closeArray();

  const uint8_t* begin_;
  const uint8_t* p_;
  const uint8_t* end_;
  std::string open_;  // '{' or '[' for every container that is still open
  ArraySizes* sizes_;
  std::vector<ArraySizes::Size> arrays_;  // the arrays still open, when sizes are noted
  std::optional<SyntaxError> error_;
};

void Checker::closeArray() {
  open_.pop_back();
  if (sizes_ == nullptr) return;
  if (arrays_.back().elements >= ArraySizes::kNoted) sizes_->sizes.push_back(arrays_.back());
  arrays_.pop_back();
}

bool Checker::more() {
  while (p_ != end_ && isSpace(*p_)) ++p_;
  if (p_ != end_) return true;
  failAtEnd();
  return false;
}

std::optional<SyntaxError> Checker::run() {
  State state = State::kBeginValue;
  while (state != State::kDone && !error_) {
    switch (state) {
      case State::kBeginValue:
        state = beginValue();
        break;
      case State::kAfterKey:
        state = afterKey();
        break;
      case State::kEndValue:
        state = endValue();
        break;
      case State::kDone:
        break;
    }
  }
  return error_;
}

Checker::State Checker::beginValue() {
  if (!more()) return State::kDone;
  uint8_t c = *p_;
  switch (c) {
    case '{':
      return openObject();
    case '[':
      return openArray();
    case '"':
      ++p_;
      scanString();
      return State::kEndValue;
    case 't':
      scanLiteral("true");
      return State::kEndValue;
    case 'f':
      scanLiteral("false");
      return State::kEndValue;
    case 'n':
      scanLiteral("null");
      return State::kEndValue;
    default:
      if (c == '-' || isDigit(c)) {
        scanNumber();
        return State::kEndValue;
      }
      fail("looking for beginning of value");
      return State::kDone;
  }
}

bool Checker::enter(char bracket) {
  if (open_.size() == kMaxDepth) {
    fail("exceeded max depth");
    return false;
  }
  open_.push_back(bracket);
  ++p_;
  return true;
}

Checker::State Checker::openObject() {
  if (!enter('{')) return State::kDone;
  if (!more()) return State::kDone;
  if (*p_ == '}') {
    ++p_;
    open_.pop_back();
    return State::kEndValue;
  }
  if (*p_ != '"') {
    fail("looking for beginning of object key string");
    return State::kDone;
  }
  ++p_;
  scanString();
  return State::kAfterKey;
}

Checker::State Checker::openArray() {
  if (sizes_ != nullptr) arrays_.push_back({static_cast<size_t>(p_ - begin_), 0});
  if (!enter('[')) return State::kDone;
  if (!more()) return State::kDone;
  if (*p_ == ']') {
    ++p_;
    closeArray();
    return State::kEndValue;
  }
  if (sizes_ != nullptr) arrays_.back().elements = 1;
  return State::kBeginValue;
}

Checker::State Checker::afterKey() {
  if (!more()) return State::kDone;
  if (*p_ != ':') {
    fail("after object key");
    return State::kDone;
  }
  ++p_;
  return State::kBeginValue;
}

Checker::State Checker::endValue() {
  if (open_.empty()) {
    while (p_ != end_ && isSpace(*p_)) ++p_;
    if (!atEnd()) fail("after top-level value");
    return State::kDone;
  }
  if (!more()) return State::kDone;
  bool inObject = open_.back() == '{';
  uint8_t c = *p_;
  if (c == (inObject ? '}' : ']')) {
    ++p_;
    if (inObject) {
      open_.pop_back();
    } else {
      closeArray();
    }
    return State::kEndValue;
  }
  if (c != ',') {
    fail(inObject ? "after object key:value pair" : "after array element");
    return State::kDone;
  }
  ++p_;
  if (!inObject) {
    if (sizes_ != nullptr) ++arrays_.back().elements;
    return State::kBeginValue;
  }
  if (!more()) return State::kDone;
  if (*p_ != '"') {
    fail("looking for beginning of object key string");
    return State::kDone;
  }
  ++p_;
  scanString();
  return State::kAfterKey;
}

void Checker::scanString() {
  while (!error_) {
    const uint8_t* p = p_;  // a local: stores to p_ could alias the bytes read
    while (p != end_ && kPlainInString[*p]) ++p;
    p_ = p;
    if (atEnd()) return failAtEnd();
    uint8_t c = *p_;
    if (c == '"') {
      ++p_;
      return;
    }
    if (c < 0x20) return fail("in string literal");
    ++p_;
    scanEscape();
  }
}

void Checker::scanEscape() {
  if (atEnd()) return failAtEnd();
  uint8_t c = *p_;
  if (c != 'u') {
    if (std::string_view("\"\\/bfnrt").find(static_cast<char>(c)) == std::string_view::npos) {
      return fail("in string escape code");
    }
    ++p_;
    return;
  }
  ++p_;
  for (int i = 0; i < 4; ++i) {
    if (atEnd()) return failAtEnd();
    if (!isHex(*p_)) return fail("in \\u hexadecimal character escape");
    ++p_;
  }
}

bool Checker::scanDigits(std::string_view place) {
  if (atEnd()) {
    failAtEnd();
    return false;
  }
  if (!isDigit(*p_)) {
    fail(place);
    return false;
  }
  const uint8_t* p = p_;
  while (p != end_ && isDigit(*p)) ++p;
  p_ = p;
  return true;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? ; whatever follows is judged
// by the enclosing context.
void Checker::scanNumber() {
  if (*p_ == '-') ++p_;
  if (atEnd()) return failAtEnd();
  if (*p_ == '0') {
    ++p_;
  } else if (!scanDigits("in numeric literal")) {
    return;
  }
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (!scanDigits("after decimal point in numeric literal")) return;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    scanDigits("in exponent of numeric literal");
  }
}

// One static text per expected letter, so that SyntaxError can hold a view.
void Checker::scanLiteral(std::string_view word) {
  static constexpr std::string_view kTrue[] = {"", "in literal true (expecting 'r')",
                                               "in literal true (expecting 'u')",
                                               "in literal true (expecting 'e')"};
  static constexpr std::string_view kFalse[] = {
      "", "in literal false (expecting 'a')", "in literal false (expecting 'l')",
      "in literal false (expecting 's')", "in literal false (expecting 'e')"};
  static constexpr std::string_view kNull[] = {"", "in literal null (expecting 'u')",
                                               "in literal null (expecting 'l')",
                                               "in literal null (expecting 'l')"};
  const std::string_view* places = word[0] == 't' ? kTrue : word[0] == 'f' ? kFalse : kNull;
  ++p_;
  for (size_t i = 1; i < word.size(); ++i, ++p_) {
    if (atEnd()) return failAtEnd();
    if (*p_ != static_cast<uint8_t>(word[i])) return fail(places[i]);
  }
}

}  // namespace

Status checkSyntax(std::string_view text, ArraySizes* sizes) {
  std::optional<SyntaxError> error = Checker(text, sizes).run();
  if (!error) {
    // Noted as they closed, inner arrays first: the decoder meets them in
    // order of their opening.
    if (sizes != nullptr) {
      std::sort(
          sizes->sizes.begin(), sizes->sizes.end(),
          [](const ArraySizes::Size& a, const ArraySizes::Size& b) { return a.offset < b.offset; });
    }
    return Status::Ok();
  }
  if (error->atEnd) return Status::Invalid(std::string(kUnexpectedEnd));
  return Status::Invalid("invalid character " + quotedByte(error->byte) + " " +
                         std::string(error->place));
}

}  // namespace peekfs::json::detail
