// Strings in both directions. Paths and names are arbitrary bytes, so both
// directions replace each byte that is not part of valid UTF-8 with U+FFFD,
// unless the session asked for exact bytes (Strings::kExact): then such a
// byte travels as a lone low surrogate escape, \udc80 to \udcff, which no
// valid UTF-8 text can hold.
// Runs of bytes that need no change are copied in one append, which keeps
// multi-megabyte LIST replies cheap to write.
#include "protocol/json.h"

namespace peekfs::json::detail {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
constexpr char kHexDigits[] = "0123456789abcdef";

bool isContinuation(uint8_t b, uint8_t lo = 0x80, uint8_t hi = 0xBF) {
  return b >= lo && b <= hi;
}

// The length of the valid UTF-8 sequence at s[0] (a byte >= 0x80), or 0 when
// that byte is not the start of one: overlong forms, surrogates, code points
// above U+10FFFF and truncated sequences are all invalid.
size_t utf8SequenceLength(const uint8_t* s, size_t avail) {
  uint8_t b = s[0];
  size_t length;
  uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    if (b == 0xE0) lo = 0xA0;  // overlong
    if (b == 0xED) hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    if (b == 0xF0) lo = 0x90;  // overlong
    if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (avail < length || !isContinuation(s[1], lo, hi)) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (!isContinuation(s[i])) return 0;
  }
  return length;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The escape for an ASCII byte, or an empty view when it is copied as is.
// Besides the bytes JSON requires escaping, < > & are escaped so that the
// output can be embedded in HTML.
std::string_view asciiEscape(uint8_t c, char (&buf)[7]) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      break;
  }
  if (c >= 0x20 && c != '<' && c != '>' && c != '&') return {};
  buf[0] = '\\';
  buf[1] = 'u';
  buf[2] = '0';
  buf[3] = '0';
  buf[4] = kHexDigits[c >> 4];
  buf[5] = kHexDigits[c & 0xF];
  return std::string_view(buf, 6);
}

// U+2028 and U+2029 end lines in JavaScript, so they are escaped too.
bool isLineSeparator(const uint8_t* s) {
  return s[0] == 0xE2 && s[1] == 0x80 && (s[2] & 0xFE) == 0xA8;
}

// The escape of a byte that is not part of valid UTF-8, sent exactly.
constexpr uint32_t kExactByteBase = 0xDC00;

// The escape for the character at s[i] (>= 0x80), or an empty view, and its
// length in `consumed`.
std::string_view multiByteEscape(const uint8_t* s, size_t avail, size_t& consumed, Strings strings,
                                 char (&buf)[7]) {
  size_t n = utf8SequenceLength(s, avail);
  if (n == 0) {
    consumed = 1;
    if (strings == Strings::kReplaced) return "\\ufffd";
    buf[0] = '\\';
    buf[1] = 'u';
    buf[2] = 'd';
    buf[3] = 'c';
    buf[4] = kHexDigits[s[0] >> 4];
    buf[5] = kHexDigits[s[0] & 0xF];
    return std::string_view(buf, 6);
  }
  consumed = n;
  if (n == 3 && isLineSeparator(s)) return s[2] == 0xA8 ? "\\u2028" : "\\u2029";
  return {};
}

uint32_t hex4(const uint8_t* s) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    uint8_t c = s[i];
    uint32_t digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10u;
    v = v << 4 | digit;
  }
  return v;
}

// Decodes the \u escape at s (s[0] is the backslash) and, for a valid
// surrogate pair, the escape after it. Gives the code point and the number of
// bytes used; a lone surrogate gives U+FFFD and only its own escape is used.
uint32_t unicodeEscape(const uint8_t* s, size_t avail, size_t& consumed) {
  uint32_t cp = hex4(s + 2);
  consumed = 6;
  if (cp < 0xD800 || cp > 0xDFFF) return cp;
  if (cp <= 0xDBFF && avail >= 12 && s[6] == '\\' && s[7] == 'u') {
    uint32_t low = hex4(s + 8);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      consumed = 12;
      return 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
  }
  return 0xFFFD;
}

char simpleEscape(uint8_t c) {
  switch (c) {
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return static_cast<char>(c);  // " \ /
  }
}

}  // namespace

void appendQuoted(std::string& out, std::string_view text, Strings strings) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  out.push_back('"');
  size_t copied = 0;  // s[copied, i) is still to be copied unchanged
  size_t i = 0;
  char buf[7];
  while (i < n) {
    size_t consumed = 1;
    std::string_view escape = s[i] < 0x80 ? asciiEscape(s[i], buf)
                                          : multiByteEscape(s + i, n - i, consumed, strings, buf);
    if (!escape.empty()) {
      out.append(text.data() + copied, i - copied);
      out.append(escape);
      copied = i + consumed;
    }
    i += consumed;
  }
  out.append(text.data() + copied, n - copied);
  out.push_back('"');
}

void appendUnescaped(std::string& out, std::string_view body, Strings strings) {
  const bool exact = strings == Strings::kExact;
  const auto* s = reinterpret_cast<const uint8_t*>(body.data());
  const size_t n = body.size();
  size_t copied = 0;
  size_t i = 0;
  auto flush = [&] { out.append(body.data() + copied, i - copied); };
  while (i < n) {
    uint8_t c = s[i];
    size_t valid = c < 0x80 ? (c != '\\') : utf8SequenceLength(s + i, n - i);
    if (valid != 0) {
      i += valid;
      continue;
    }
    flush();
    if (c != '\\') {
      if (exact) {
        out.push_back(static_cast<char>(c));
      } else {
        out.append(kReplacement);
      }
      i += 1;
    } else if (s[i + 1] == 'u') {
      size_t consumed;
      uint32_t cp = unicodeEscape(s + i, n - i, consumed);
      uint32_t escaped = consumed == 6 ? hex4(s + i + 2) : 0;
      if (exact && escaped >= kExactByteBase + 0x80 && escaped <= kExactByteBase + 0xFF) {
        out.push_back(static_cast<char>(escaped - kExactByteBase));
      } else {
        appendUtf8(out, cp);
      }
      i += consumed;
    } else {
      out.push_back(simpleEscape(s[i + 1]));
      i += 2;
    }
    copied = i;
  }
  flush();
}

}  // namespace peekfs::json::detail
