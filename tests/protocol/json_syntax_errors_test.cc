// Bodies that are not one well-formed JSON value, and the exact error texts
// they get. The texts are part of the protocol: clients see them verbatim.
#include <gtest/gtest.h>

#include <string>

#include "protocol/messages.h"

namespace peekfs {
namespace {

struct Case {
  std::string body;
  std::string error;
};

// Decodes into a closeRequest and returns the error text, or "<ok>" on success, so that both
// outcomes can be compared as strings. The record accepts an object, so a well-formed array still
// gives a type error, which several tests use as proof that the syntax passed.
std::string decodeError(std::string_view body) {
  closeRequest r;
  Status s = json::decode(body, r);
  return s.ok() ? "<ok>" : s.message();
}

void expectErrors(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // All cases share one EXPECT line, so the trace is what identifies the failing body.
    SCOPED_TRACE(c.body);
    EXPECT_EQ(decodeError(c.body), c.error);
  }
}

const std::string kEnd = "unexpected end of JSON input";

// A body counts as cut off wherever the grammar still requires something: the rest of a literal, a
// digit after "-", "1." or "1e", a closing quote, or a closing bracket. Whitespace alone holds no
// value and gets the same text. In the last case the inner object is complete but the outer one is
// still open.
TEST(JsonSyntaxErrors, BodyEndingBeforeItsValueIsCompleteIsUnexpectedEnd) {
  expectErrors(
      {{"", kEnd},         {" \t\r\n", kEnd},   {"tru", kEnd},         {"fals", kEnd},
       {"n", kEnd},        {"-", kEnd},         {"1.", kEnd},          {"1e", kEnd},
       {"1E-", kEnd},      {"\"abc", kEnd},     {"\"\\", kEnd},        {"\"\\u12", kEnd},
       {"{", kEnd},        {"{\"a\"", kEnd},    {"{\"a\" ", kEnd},     {"{\"a\":", kEnd},
       {"{\"a\":1", kEnd}, {"{\"a\":1,", kEnd}, {"{\"a\":1, ", kEnd},  {"[", kEnd},
       {"[1", kEnd},       {"[1,", kEnd},       {"[{\"a\":[\"", kEnd}, {"{\"a\":{}", kEnd}});
}

// The text depends on what the reader was waiting for. After a comma, "[1,]" still wants a value
// while {"a":1,} wants a key. A number ends at the first character that cannot extend it: in "01"
// the zero is already complete, so the 1 is reported as following the top-level value, and in
// "[1x]" the x is reported as following an array element. Where a digit is still required, as in
// "1.x", the error names the numeric literal instead.
TEST(JsonSyntaxErrors, EveryPlaceIsNamed) {
  expectErrors({
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[}", "invalid character '}' looking for beginning of value"},
      {"{\"a\":}", "invalid character '}' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {"True", "invalid character 'T' looking for beginning of value"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\"}", "invalid character '}' after object key"},
      {"{\"a\":1 \"b\"}", "invalid character '\"' after object key:value pair"},
      {"{\"a\":1]", "invalid character ']' after object key:value pair"},
      {"{\"a\":1x}", "invalid character 'x' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1}", "invalid character '}' after array element"},
      {"[1x]", "invalid character 'x' after array element"},
      {"[true false]", "invalid character 'f' after array element"},
      {"01", "invalid character '1' after top-level value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"{\"a\":1}}", "invalid character '}' after top-level value"},
      {"1.5.2", "invalid character '.' after top-level value"},
      {"1e5e", "invalid character 'e' after top-level value"},
      {"truex", "invalid character 'x' after top-level value"},
      {"\"a\"b", "invalid character 'b' after top-level value"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"a\x1f\"", "invalid character '\\x1f' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\U0041\"", "invalid character 'U' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"\\u\"", "invalid character '\"' in \\u hexadecimal character escape"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"{\"a\":-}", "invalid character '}' in numeric literal"},
      {"-.5", "invalid character '.' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"1e+-1", "invalid character '-' in exponent of numeric literal"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"trx", "invalid character 'x' in literal true (expecting 'u')"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"fx", "invalid character 'x' in literal false (expecting 'a')"},
      {"fax", "invalid character 'x' in literal false (expecting 'l')"},
      {"falx", "invalid character 'x' in literal false (expecting 's')"},
      {"falsx", "invalid character 'x' in literal false (expecting 'e')"},
      {"nx", "invalid character 'x' in literal null (expecting 'u')"},
      {"nux", "invalid character 'x' in literal null (expecting 'l')"},
      {"nulL", "invalid character 'L' in literal null (expecting 'l')"},
  });
}

// Only space, tab, LF and CR separate tokens.
TEST(JsonSyntaxErrors, OtherSpaceLikeBytesAreNotWhitespace) {
  // The third body starts with a no-break space in UTF-8, but just its first byte, C2, is
  // reported. That byte is shown as the character U+00C2, whose UTF-8 form is C3 82.
  expectErrors(
      {{"\f{}", "invalid character '\\f' looking for beginning of value"},
       {"{}\v", "invalid character '\\v' after top-level value"},
       {"\xC2\xA0{}", "invalid character '\xC3\x82' looking for beginning of value"},
       {"{\xA0}", "invalid character '\\u00a0' looking for beginning of object key string"}});
}

TEST(JsonSyntaxErrors, OffendingByteIsQuotedReadably) {
  auto place = [](std::string q) {
    return "invalid character '" + q + "' looking for beginning of value";
  };
  // The NUL body is built with a count because a plain literal would give an empty string, which
  // is reported as unexpected end of input.
  std::vector<Case> cases = {
      {std::string(1, '\0'), place("\\x00")},
      {"\x07", place("\\a")},
      {"\x08", place("\\b")},
      {"\x0b", place("\\v")},
      {"\x0c", place("\\f")},
      {"\x1f", place("\\x1f")},
      {"\x7f", place("\\x7f")},
      {"'", place("\\'")},
      {"\\", place("\\\\")},
      {"/", place("/")},
      {"~", place("~")},
      {"\x80", place("\\u0080")},
      {"\x9f", place("\\u009f")},
      {"\xa0", place("\\u00a0")},
      {"\xad", place("\\u00ad")},
      {"\xa1", place("\xC2\xA1")},
      {"\xe9", place("\xC3\xA9")},
      {"\xef\xbb\xbf{}", place("\xC3\xAF")},  // a byte order mark is not skipped
      {"\xff", place("\xC3\xBF")},
      // Whitespace bytes can only be offending inside strings and literals.
      {"\"\t\"", "invalid character '\\t' in string literal"},
      {"\"\n\"", "invalid character '\\n' in string literal"},
      {"\"\r\"", "invalid character '\\r' in string literal"},
      {"t ", "invalid character ' ' in literal true (expecting 'r')"},
  };
  expectErrors(cases);
}

TEST(JsonSyntaxErrors, NestingIsLimitedTo10000Levels) {
  // Repeats the opener and inner text depth times, then closes as often. Objects need a value at
  // the centre, so they get a 1: depth 2 gives {"a":{"a":1}}, while arrays give [[]].
  auto nested = [](size_t depth, char open, std::string_view inner, char close) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s.push_back(open), s.append(inner);
    s.append(open == '[' ? "" : "1");
    for (size_t i = 0; i < depth; ++i) s.push_back(close);
    return s;
  };
  // Syntax passes at 10000; the type error proves the whole body was read.
  EXPECT_EQ(decodeError(nested(10000, '[', "", ']')),
            "cannot decode array into object of type closeRequest");
  EXPECT_EQ(decodeError(nested(10001, '[', "", ']')), "invalid character '[' exceeded max depth");
  // Member "a" is unknown to closeRequest and is skipped without an error, but the levels inside
  // it still count, as the next check shows.
  EXPECT_EQ(decodeError(nested(10000, '{', "\"a\":", '}')), "<ok>");
  EXPECT_EQ(decodeError(nested(10001, '{', "\"a\":", '}')),
            "invalid character '{' exceeded max depth");

  // Objects and arrays count alike.
  std::string mixed;
  // Each round opens an object and an array, so 5000 rounds give exactly 10000 levels.
  for (int i = 0; i < 5000; ++i) mixed += "{\"a\":[";
  for (int i = 0; i < 5000; ++i) mixed += "]}";
  EXPECT_EQ(decodeError(mixed), "<ok>");
  // One more array around it makes the innermost '[' level 10001, so that is the character
  // reported.
  EXPECT_EQ(decodeError(std::string("[").append(mixed).append("]")),
            "invalid character '[' exceeded max depth");
  // The depth falls again after each container closes.
  std::string deep = nested(9999, '[', "", ']');
  // Each sibling reaches 1 + 9999 = 10000 levels. If the depth did not fall after the first one
  // closed, the second would exceed the limit.
  std::string wide = std::string("[").append(deep).append(",").append(deep).append("]");
  EXPECT_EQ(decodeError(wide), "cannot decode array into object of type closeRequest");
  // The second copy now sits inside an array and an object, so it reaches 2 + 9999 = 10001 levels.
  EXPECT_EQ(decodeError(std::string("[").append(deep).append(",{\"a\":").append(deep).append("}]")),
            "invalid character '[' exceeded max depth");
}

// In each body the type mismatch comes before the syntax error, yet the syntax error is the one
// returned. A decoder that stopped at the first mismatch would fail here, so a type error may be
// reported only once the whole body has proved well formed.
TEST(JsonSyntaxErrors, SyntaxErrorIsReportedEvenAfterATypeError) {
  expectErrors(
      {{"{\"handle\":\"x\",}", "invalid character '}' looking for beginning of object key string"},
       {"{\"handle\":\"x\"} x", "invalid character 'x' after top-level value"},
       {"[1] 2", "invalid character '2' after top-level value"},
       {"{\"handle\":\"x\"", kEnd}});
}

}  // namespace
}  // namespace peekfs
