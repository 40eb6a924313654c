// Writing records: exact bytes of every reply body, string escapes, invalid
// UTF-8, integer extremes, and the round trip through the reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "protocol/messages.h"

namespace peekfs {
namespace {

// Test-only record with a boolean member, used by BooleansRoundTripAndRefuseOtherKinds. It needs
// its own json::Record specialization before encode and decode can handle it.
struct Flagged {
  bool On = false;
  std::string Name;
};

}  // namespace

// A specialization must be declared in a namespace that encloses the template's own, so the
// unnamed namespace is closed before this point and reopened after it. It must also come before
// the first use of json::Record<Flagged>.
template <>
struct json::Record<Flagged> {
  using R = Flagged;
  static constexpr std::string_view name = "Flagged";
  // The list puts "on" before "name" on purpose: the expected output has "name" first, so the
  // order written is byte order and not the order given here.
  static constexpr auto members =
      json::members<R>(json::field<R, &R::On>("on"), json::field<R, &R::Name>("name"));
};

namespace {

TEST(JsonEncode, RepliesAreCompactWithMembersInByteOrder) {
  EXPECT_EQ(json::encode(helloReply{16777224, 64, 1}),
            R"({"max_frame_bytes":16777224,"max_in_flight":64,"protocol_version":1})");
  // 0x81a4 is 33188, written in decimal. The mtime is above 2^53, so a detour through a double
  // would change its last digits and fail the comparison.
  EXPECT_EQ(json::encode(openReply{7, 0x81a4, 1700000000123456789, 42}),
            R"({"handle":7,"mode":33188,"mtime_ns":1700000000123456789,"size":42})");
  EXPECT_EQ(json::encode(statReply{16877, -5, 4096, "dir"}),
            R"({"mode":16877,"mtime_ns":-5,"size":4096,"type":"dir"})");
  EXPECT_EQ(json::encode(closeReply{3}), R"({"handle":3})");
  EXPECT_EQ(json::encode(errorReply{"ENOENT", "no such file"}),
            R"({"errno":"ENOENT","message":"no such file"})");

  listReply list;
  // The initializers are positional: entries come before the path, and each entry is mode, mtime,
  // name, size, type. Swapping members of a compatible type in the struct would still compile but
  // change this output.
  list.Results.push_back({{{420, 1, "a", 2, "file"}, {493, 3, "b", 4, "dir"}}, "/x"});
  list.Results.push_back({{}, "/empty"});
  EXPECT_EQ(
      json::encode(list),
      R"({"results":[{"entries":[{"mode":420,"mtime_ns":1,"name":"a","size":2,"type":"file"},)"
      R"({"mode":493,"mtime_ns":3,"name":"b","size":4,"type":"dir"}],"path":"/x"},)"
      R"({"entries":[],"path":"/empty"}]})");
  // An empty vector is written as [] and an empty string as "". Neither becomes null, and no
  // member is left out.
  EXPECT_EQ(json::encode(listReply{}), R"({"results":[]})");
  EXPECT_EQ(json::encode(listRequest{}),
            R"({"container":"","environment":"","node":"","paths":[],"target":""})");
}

TEST(JsonEncode, IntegerExtremes) {
  // The handle does not fit in a signed 64-bit integer, and the smallest int64_t has no positive
  // counterpart, so printing it by negating first would overflow.
  EXPECT_EQ(json::encode(openReply{
                std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint32_t>::max(),
                std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}),
            R"({"handle":18446744073709551615,"mode":4294967295,)"
            R"("mtime_ns":-9223372036854775808,"size":9223372036854775807})");
  EXPECT_EQ(json::encode(helloReply{0, -1, 0}),
            R"({"max_frame_bytes":0,"max_in_flight":-1,"protocol_version":0})");
}

TEST(JsonEncode, EscapesStrings) {
  struct Case {
    std::string text;
    std::string json;  // without the quotes
  };
  // The raw string holds the six characters of the escape itself, not the three UTF-8 bytes of
  // U+FFFD.
  const std::string fffd = R"(\ufffd)";
  // The control-character case passes an explicit length because its leading NUL would otherwise
  // end the string. The valid UTF-8 cases sit on limits: U+D7FF and U+E000 enclose the surrogates,
  // U+10FFFF is the last code point, and U+202F and U+2027 lie right beside the two escaped
  // separators. After a bad byte, scanning resumes at the very next byte: in C3 C3 A9 only the
  // first C3 is replaced, and C3 A9 is copied.
  const std::vector<Case> cases = {
      {"", ""},
      {"plain /path/'x' ~", "plain /path/'x' ~"},
      {"\"\\", R"(\"\\)"},
      {"\b\f\n\r\t", R"(\b\f\n\r\t)"},
      {std::string("\0\x01\x0b\x1f", 4), R"(\u0000\u0001\u000b\u001f)"},
      {"a<b>&c", R"(a\u003cb\u003e\u0026c)"},
      {"\x7f", "\x7f"},
      // Valid UTF-8 is copied, except the two JavaScript line separators.
      {"\xC2\x80\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC2\x80\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
       "\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
      {"\xE2\x80\xA8x\xE2\x80\xA9", R"(\u2028x\u2029)"},
      {"\xE2\x80\xAF\xE2\x80\xA7", "\xE2\x80\xAF\xE2\x80\xA7"},
      // Each byte that is not part of valid UTF-8 becomes one \ufffd.
      {"\xFF", fffd},
      {"a\x80z", "a" + fffd + "z"},
      {"\xC0\xAF", fffd + fffd},                        // overlong
      {"\xE0\x80\xAF", fffd + fffd + fffd},             // overlong
      {"\xF0\x8F\xBF\xBF", fffd + fffd + fffd + fffd},  // overlong
      {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xF5\x80\x80\x80", fffd + fffd + fffd + fffd},
      {"\xC3", fffd},  // truncated at the end
      {"\xE2\x82", fffd + fffd},
      {"\xF0\x9F\x98", fffd + fffd + fffd},
      {"\xE2\x82<", fffd + fffd + R"(\u003c)"},  // truncated before more text
      {"\xC3\xC3\xA9", fffd + "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::encode(errorReply{"", c.text}),
              R"({"errno":"","message":")" + c.json + R"("})");
  }
}

// A message cut inside a multi-byte character, as an ERROR reply can be.
TEST(JsonEncode, CutCharacterBecomesReplacementPerByte) {
  // 65534 letters plus a four-byte character make 65538 bytes. Cutting to 65536 leaves F0 9F, two
  // bytes of an unfinished character, hence two escapes.
  std::string message(65534, 'a');
  message += "\xF0\x9F\x98\x80";
  message.resize(65536);
  std::string json = json::encode(errorReply{"EIO", message});
  // The 16 characters are two letters, two escapes of six, and the closing quote and brace.
  EXPECT_EQ(json.substr(json.size() - 16), R"(aa\ufffd\ufffd"})");
}

TEST(JsonEncode, OutputDecodesToTheSameRecord) {
  listReply original;
  for (int r = 0; r < 3; ++r) {
    listResult result{{}, "/dir" + std::to_string(r) + "/\xC3\xA9<&>\"\\\n\xE2\x80\xA8"};
    for (int e = 0; e < 200; ++e) {
      // With 200 entries, e % 128 puts each ASCII byte, NUL included, at the start of some name.
      // Times run from zero downwards and sizes count down from the int64_t maximum.
      result.Entries.push_back({static_cast<uint32_t>(e * 7919u), -e * 1000003LL,
                                std::string(1, static_cast<char>(e % 128)) + "\xF0\x9F\x98\x80",
                                std::numeric_limits<int64_t>::max() - e, e % 2 ? "file" : "dir"});
    }
    original.Results.push_back(std::move(result));
  }
  listReply decoded;
  ASSERT_TRUE(json::decode(json::encode(original), decoded).ok());
  // The size checks are ASSERTs because the loops below index both vectors with the same
  // subscript.
  ASSERT_EQ(decoded.Results.size(), original.Results.size());
  for (size_t r = 0; r < original.Results.size(); ++r) {
    EXPECT_EQ(decoded.Results[r].Path, original.Results[r].Path);
    ASSERT_EQ(decoded.Results[r].Entries.size(), original.Results[r].Entries.size());
    for (size_t e = 0; e < original.Results[r].Entries.size(); ++e) {
      const listEntry& a = decoded.Results[r].Entries[e];
      const listEntry& b = original.Results[r].Entries[e];
      EXPECT_EQ(std::tie(a.Mode, a.MtimeNs, a.Name, a.Size, a.Type),
                std::tie(b.Mode, b.MtimeNs, b.Name, b.Size, b.Type));
    }
  }
}

TEST(JsonEncode, BooleansRoundTripAndRefuseOtherKinds) {
  EXPECT_EQ(json::encode(Flagged{true, "a"}), R"({"name":"a","on":true})");
  EXPECT_EQ(json::encode(Flagged{false, "b"}), R"({"name":"b","on":false})");
  // Here ok is whether decoding succeeds, and on is the value of On afterwards.
  const struct {
    std::string body;
    bool ok;
    bool on;
  } cases[] = {
      {R"({"on":true})", true, true},    {R"({"on": false })", true, false},
      {R"({"on":null})", true, true},    {R"({"on":1})", false, true},
      {R"({"on":"true"})", false, true},
  };
  for (const auto& c : cases) {
    // On starts as true so that an untouched field can be told from one set to false: null
    // succeeds and leaves it true, while 1 and "true" fail and also leave it true.
    Flagged f{true, ""};
    EXPECT_EQ(json::decode(c.body, f).ok(), c.ok) << c.body;
    EXPECT_EQ(f.On, c.on) << c.body;
  }
}

}  // namespace
}  // namespace peekfs
