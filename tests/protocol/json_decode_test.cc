// Reading well-formed bodies into records: member matching, null, integer
// ranges, string unescaping, and the texts of type errors.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "protocol/messages.h"

namespace peekfs {
namespace {

// A record with every kind of field the codec supports.
struct sampleItem {
  int64_t Size = 0;
  std::string Name;
  // Whole records are compared, so a change in a field that a case does not mention fails too.
  bool operator==(const sampleItem&) const = default;
};

struct sample {
  std::string Text;
  int64_t Signed = 0;
  uint64_t Unsigned = 0;
  uint32_t Mask = 0;
  std::vector<std::string> Words;
  sampleItem Item;
  std::vector<sampleItem> Items;
  bool operator==(const sample&) const = default;
};

}  // namespace
}  // namespace peekfs

namespace peekfs::json {
// Ties each JSON name to its field. The specialisation has to sit in peekfs::json, hence the
// unnamed namespace closed above and opened again below, and it must come before the first decode
// of the type.
template <>
struct Record<sampleItem> {
  using R = sampleItem;
  static constexpr std::string_view name = "sampleItem";
  static constexpr auto members =
      json::members<R>(field<R, &R::Size>("size"), field<R, &R::Name>("name"));
};
template <>
struct Record<sample> {
  using R = sample;
  static constexpr std::string_view name = "sample";
  // Error texts give these names, whatever case the body used, and join nested ones with a dot, as
  // in items.name.
  static constexpr auto members = json::members<R>(
      field<R, &R::Text>("text"), field<R, &R::Signed>("signed"),
      field<R, &R::Unsigned>("unsigned"), field<R, &R::Mask>("mask"), field<R, &R::Words>("words"),
      field<R, &R::Item>("item"), field<R, &R::Items>("items"));
};
}  // namespace peekfs::json

namespace peekfs {
namespace {

// Every test decodes into this record, so that "unchanged" is visible.
sample prefilled() {
  // No value equals its default, so a field reset to 0 or empty differs from one left alone.
  return sample{"old", 1, 2, 3, {"w"}, {4, "i"}, {{5, "j"}}};
}

struct DecodeCase {
  std::string body;
  std::function<void(sample&)> expectedChange;  // applied to prefilled()
};

// A failed decode returns from here, so the remaining cases of that list are not run; a mere
// mismatch of records does not stop them.
void expectDecodes(const std::vector<DecodeCase>& cases) {
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.body);
    sample got = prefilled();
    Status s = json::decode(c.body, got);
    ASSERT_TRUE(s.ok()) << s.message();
    sample want = prefilled();
    c.expectedChange(want);
    EXPECT_EQ(got, want);
  }
}

TEST(JsonDecode, FillsEveryKindOfField) {
  expectDecodes({
      {R"({"text":"a","signed":-5,"unsigned":7,"mask":9,"words":["x","y"],)"
       R"("item":{"size":3,"name":"n"},"items":[{"size":1},{"name":"b"}]})",
       [](sample& s) {
         s.Text = "a", s.Signed = -5, s.Unsigned = 7, s.Mask = 9, s.Words = {"x", "y"};
         s.Item.Size = 3, s.Item.Name = "n";
         // Each element lacks one member and takes the default for it, not the 5 or "j" of the
         // element that stood there before.
         s.Items = {{1, ""}, {0, "b"}};
       }},
      {" \t\r\n{ \"text\" :\t\"a\" ,\n\"words\" : [ \"x\" , \"y\" ] } \r\n",
       [](sample& s) {
         s.Text = "a", s.Words = {"x", "y"};
       }},
      {"{}", [](sample&) {}},
      {R"({"words":[],"items":[]})", [](sample& s) { s.Words.clear(), s.Items.clear(); }},
      // A nested object updates the fields it names; list elements start afresh.
      {R"({"item":{"name":"z"}})", [](sample& s) { s.Item.Name = "z"; }},
      {R"({"items":[{"name":"z"}]})",
       [](sample& s) {
         s.Items = {{0, "z"}};
       }},
  });
}

// Case is ignored at any depth, in list elements as well as at the top. A name with a character
// added, missing or replaced counts as unknown and is skipped without an error.
TEST(JsonDecode, MatchesMemberNamesExactlyOrIgnoringCase) {
  expectDecodes({
      {R"({"TEXT":"a"})", [](sample& s) { s.Text = "a"; }},
      {R"({"tExT":"a"})", [](sample& s) { s.Text = "a"; }},
      {R"({"\u0074ext":"a"})", [](sample& s) { s.Text = "a"; }},  // keys are unescaped first
      {R"({"ITEMS":[{"NAME":"n","Size":2}]})",
       [](sample& s) {
         s.Items = {{2, "n"}};
       }},
      // U+017F (long s) folds to s, U+212A (Kelvin sign) to k, raw or escaped.
      {"{\"\xC5\xBFigned\":6}", [](sample& s) { s.Signed = 6; }},
      {R"({"\u017figned":6})", [](sample& s) { s.Signed = 6; }},
      {"{\"mas\xE2\x84\xAA\":6}", [](sample& s) { s.Mask = 6; }},
      {R"({"MAS\u212a":6})", [](sample& s) { s.Mask = 6; }},
      // Near misses fill nothing.
      {R"({"texts":"a","tex":"a","te_xt":"a","Text ":"a"})", [](sample&) {}},
      {"{\"\xC4\xB1tem\":{\"size\":9}}", [](sample&) {}},    // dotless i (U+0131) is not i
      {R"({"\u0130tem":{"size":9}})", [](sample&) {}},       // dotted capital I is not i
      {R"({"mas\u017f":6,"\u212aask":6})", [](sample&) {}},  // long s is not k, Kelvin not m
  });
}

// Brackets and escaped quotes inside strings must not end the skipping early, which is why some of
// the skipped strings hold them. The text member proves that reading resumes at the right place
// after such a value.
TEST(JsonDecode, SkipsUnknownMembersWhateverTheyHold) {
  expectDecodes({
      {R"({"zzz":{"a":[1,{"b":null}],"c":"\"}]\\"},"text":"a","q":[[],{}],"r":true,)"
       R"("s":-1.5e3,"t":"[{","u":null,"v":false})",
       [](sample& s) { s.Text = "a"; }},
      {R"({"max_in_flight":5,"MaxInFlight":5,"Signed ":5})", [](sample&) {}},
  });
}

TEST(JsonDecode, LargeListsDecodeWholeAmongLargeArraysThatAreSkipped) {
  // Large arrays are sized ahead from the syntax check: each list must get
  // its own elements however many large arrays, decoded or skipped, nested
  // or repeated, come before it.
  auto numbers = [](int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(i);
    return out + "]";
  };
  // With skipped set, every seventh element also carries an unknown array of 70 + i numbers: 70 in
  // element 0, 77 in element 7, up to 168 in element 98.
  auto items = [&numbers](int n, bool skipped) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) {
      out += (i ? "," : "") + std::string(R"({"size":)") + std::to_string(i);
      if (skipped && i % 7 == 0) out += R"(,"x":)" + numbers(70 + i);
      out += "}";
    }
    return out + "]";
  };
  auto words = [](int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? ",\"w" : "\"w") + std::to_string(i) + "\"";
    return out + "]";
  };
  std::vector<sampleItem> want100;
  for (int i = 0; i < 100; ++i) want100.push_back({i, ""});
  std::vector<std::string> want64;
  for (int i = 0; i < 64; ++i) want64.push_back("w" + std::to_string(i));
  // The lists to fill stand among arrays of other lengths: 200 numbers before items, 15 arrays
  // nested in it, then q with 80 numbers and an empty array before the 64 words. A size taken from
  // the wrong array would show in the capacities below.
  std::string mixed = R"({"zzz":)" + numbers(200) + R"(,"items":)" + items(100, true) +
                      R"(,"q":[)" + numbers(80) + R"(,[]],"words":)" + words(64) + "}";
  sample sized;
  ASSERT_TRUE(json::decode(mixed, sized).ok());
  EXPECT_EQ(sized.Items.capacity(), 100u);  // sized once, not grown
  // Growth by doubling from 1 would reach 64 as well, so this chiefly shows that Words did not
  // take the 200, 100 or 80 of an array before it.
  EXPECT_EQ(sized.Words.capacity(), 64u);
  sample small;  // a small list is not sized from a large array after it
  ASSERT_TRUE(json::decode(R"({"words":["a"],"zzz":)" + numbers(100) + "}", small).ok());
  EXPECT_LT(small.Words.capacity(), 100u);
  // Of a repeated list the last one counts, whether shorter or longer than the first: 100 words
  // then 64, 63 items then 100.
  expectDecodes({
      {mixed, [&](sample& s) { s.Items = want100, s.Words = want64; }},
      {R"({"words":)" + words(100) + R"(,"words":)" + words(64) + R"(,"items":)" +
           items(63, false) + R"(,"items":)" + items(100, false) + "}",
       [&](sample& s) { s.Items = want100, s.Words = want64; }},
      {R"({"items":)" + items(100, false) + R"(,"words":null})",
       [&](sample& s) { s.Items = want100, s.Words.clear(); }},
  });
}

TEST(JsonDecode, SkipsUnknownValuesNestedAlmostToTheLimit) {
  // 9999 arrays inside the outer object make 10000 open levels at the deepest point.
  std::string deep =
      R"({"zzz":)" + std::string(9999, '[') + std::string(9999, ']') + R"(,"text":"after"})";
  sample got;
  ASSERT_TRUE(json::decode(deep, got).ok());
  EXPECT_EQ(got.Text, "after");
}

// Order in the body decides, not how well a name matches: a TEXT that comes after text wins over
// the exact spelling. A later list replaces the earlier one rather than adding to it.
TEST(JsonDecode, LaterDuplicateWins) {
  expectDecodes({
      {R"({"signed":1,"signed":2})", [](sample& s) { s.Signed = 2; }},
      {R"({"text":"a","TEXT":"b"})", [](sample& s) { s.Text = "b"; }},
      {R"({"TEXT":"b","text":"a"})", [](sample& s) { s.Text = "a"; }},
      {R"({"words":["a","b"],"words":["c"]})", [](sample& s) { s.Words = {"c"}; }},
      {R"({"words":["a"],"words":null})", [](sample& s) { s.Words.clear(); }},
      {R"({"items":[{"size":1,"name":"a"}],"items":[{"size":2}]})",
       [](sample& s) {
         s.Items = {{2, ""}};
       }},
  });
}

// Null is accepted for each kind of field. A scalar or record keeps its value, a list loses its
// elements, and a null body changes nothing. Inside a list a null still takes a place, filled with
// the default.
TEST(JsonDecode, NullLeavesScalarsAndRecordsAndEmptiesLists) {
  expectDecodes({
      {"null", [](sample&) {}},
      {" null ", [](sample&) {}},
      {R"({"text":null,"signed":null,"unsigned":null,"mask":null,"item":null})", [](sample&) {}},
      {R"({"item":{"size":null}})", [](sample&) {}},
      {R"({"words":null})", [](sample& s) { s.Words.clear(); }},
      {R"({"items":null})", [](sample& s) { s.Items.clear(); }},
      {R"({"words":[null,"a",null]})",
       [](sample& s) {
         s.Words = {"", "a", ""};
       }},
      {R"({"items":[null,{"size":1}]})",
       [](sample& s) {
         s.Items = {{0, ""}, {1, ""}};
       }},
  });
}

// The outermost values that fit; one step further, WrongKindOfValueIsATypeError expects an error.
// Signed fields take -0 as 0, while unsigned ones refuse it there.
TEST(JsonDecode, IntegerLimits) {
  expectDecodes({
      {R"({"signed":-9223372036854775808})",
       [](sample& s) { s.Signed = std::numeric_limits<int64_t>::min(); }},
      {R"({"signed":9223372036854775807})",
       [](sample& s) { s.Signed = std::numeric_limits<int64_t>::max(); }},
      {R"({"signed":-0})", [](sample& s) { s.Signed = 0; }},
      {R"({"unsigned":18446744073709551615})",
       [](sample& s) { s.Unsigned = std::numeric_limits<uint64_t>::max(); }},
      {R"({"unsigned":0})", [](sample& s) { s.Unsigned = 0; }},
      {R"({"mask":4294967295})", [](sample& s) { s.Mask = 4294967295u; }},
  });
}

TEST(JsonDecode, UnescapesStringsAndRepairsInvalidUtf8) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string literal;  // the JSON string, quotes included
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {R"("\u00e9\u00E9\u20ac")", "\xC3\xA9\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83d")", fffd},
      {R"("\ude00")", fffd},
      {R"("\ud83dx")", fffd + "x"},
      {R"("\ud83d\u0041")", fffd + "A"},
      {R"("\ud83d\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},
      {R"("\ud83d\n")", fffd + "\n"},
      {R"("\u2028<&>")", "\xE2\x80\xA8<&>"},
      {"\"\xF0\x9F\x98\x80\xC3\xA9\x7F/'\"", "\xF0\x9F\x98\x80\xC3\xA9\x7F/'"},
      {"\"\xEF\xBF\xBD\"", fffd},
      {"\"a\xFF"
       "b\"",
       "a" + fffd + "b"},
      {"\"\xE2\x82\"", fffd + fffd},  // truncated
      {"\"\xE2\x82\x41\"", fffd + fffd + "A"},
      {"\"\xC0\xAF\"", fffd + fffd},                        // overlong
      {"\"\xE0\x9F\xBF\"", fffd + fffd + fffd},             // overlong
      {"\"\xED\xA0\x80\"", fffd + fffd + fffd},             // surrogate
      {"\"\xF4\x90\x80\x80\"", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\"\xF4\x8F\xBF\xBF\xED\x9F\xBF\"", "\xF4\x8F\xBF\xBF\xED\x9F\xBF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    listRequest r;
    // The same literal goes into a string member and into a list element, so both ways of storing
    // text are checked.
    ASSERT_TRUE(
        json::decode(R"({"node":)" + c.literal + R"(,"paths":[)" + c.literal + "]}", r).ok());
    EXPECT_EQ(r.Node, c.text);
    EXPECT_EQ(r.Paths, std::vector<std::string>{c.text});
  }
}

TEST(JsonDecode, FillsMessageRecordsIncludingInheritedRouteMembers) {
  readRequest read;
  ASSERT_TRUE(json::decode(R"({"node":"n","environment":"e","target":"docker","container":"c",)"
                           R"("handle":18446744073709551615,"offset":7,"length":4294967295})",
                           read)
                  .ok());
  EXPECT_EQ(read.Node, "n");
  EXPECT_EQ(read.Environment, "e");
  EXPECT_EQ(read.Target, "docker");
  EXPECT_EQ(read.Container, "c");
  // 2^64 - 1 is beyond what a double holds exactly, so the digits must be read as an integer.
  EXPECT_EQ(read.Handle, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(read.Offset, 7u);
  EXPECT_EQ(read.Length, 4294967295u);

  listReply list;
  ASSERT_TRUE(json::decode(R"({"results":[{"path":"/a","entries":[{"name":"x","type":"file",)"
                           R"("size":-1,"mtime_ns":5,"mode":420}]},{"path":"/b","entries":[]}]})",
                           list)
                  .ok());
  ASSERT_EQ(list.Results.size(), 2u);
  EXPECT_EQ(list.Results[0].Path, "/a");
  ASSERT_EQ(list.Results[0].Entries.size(), 1u);
  const listEntry& e = list.Results[0].Entries[0];
  EXPECT_EQ(e.Name, "x");
  EXPECT_EQ(e.Type, "file");
  EXPECT_EQ(e.Size, -1);
  EXPECT_EQ(e.MtimeNs, 5);
  // 420 is 0644 in octal, which JSON cannot write.
  EXPECT_EQ(e.Mode, 420u);
  EXPECT_EQ(list.Results[1].Path, "/b");
  EXPECT_TRUE(list.Results[1].Entries.empty());
}

struct ErrorCase {
  std::string body;
  std::string error;
};

// Each case decodes into a fresh R, and the full text is compared, so a change of wording in the
// decoder fails here.
template <class R>
void expectTypeErrors(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.body);
    R r{};
    Status s = json::decode(c.body, r);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.code(), Status::Code::kInvalid);
    EXPECT_EQ(s.message(), c.error);
  }
}

TEST(JsonDecode, WrongKindOfValueIsATypeError) {
  // For example, err("number 1", "text", "string") gives: cannot decode number 1 into member
  // "text" of type string.
  auto err = [](std::string value, std::string member, std::string type) {
    return "cannot decode " + value + " into member \"" + member + "\" of type " + type;
  };
  // A number appears in the text exactly as the body wrote it. Integer fields refuse a fraction or
  // exponent even where the value is whole, as with 1.0 and 1e2. The ranges end at 2^63 - 1, 2^64
  // - 1 and 2^32 - 1, and the next number up is an error. For a bad list element the text names
  // the list but the type of the element, without an index: the 5 in words is reported against
  // string.
  expectTypeErrors<sample>({
      {R"({"text":1})", err("number 1", "text", "string")},
      {R"({"text":-1.5e+3})", err("number -1.5e+3", "text", "string")},
      {R"({"text":true})", err("bool", "text", "string")},
      {R"({"text":false})", err("bool", "text", "string")},
      {R"({"text":["a"]})", err("array", "text", "string")},
      {R"({"text":{}})", err("object", "text", "string")},
      {R"({"TEXT":1})", err("number 1", "text", "string")},  // the declared name
      {R"({"signed":"1"})", err("string", "signed", "int64")},
      {R"({"signed":1.5})", err("number 1.5", "signed", "int64")},
      {R"({"signed":1.0})", err("number 1.0", "signed", "int64")},
      {R"({"signed":1e2})", err("number 1e2", "signed", "int64")},
      {R"({"signed":9223372036854775808})", err("number 9223372036854775808", "signed", "int64")},
      {R"({"signed":-9223372036854775809})", err("number -9223372036854775809", "signed", "int64")},
      {R"({"signed":[]})", err("array", "signed", "int64")},
      {R"({"unsigned":-1})", err("number -1", "unsigned", "uint64")},
      {R"({"unsigned":-0})", err("number -0", "unsigned", "uint64")},
      {R"({"unsigned":18446744073709551616})",
       err("number 18446744073709551616", "unsigned", "uint64")},
      {R"({"unsigned":99999999999999999999})",
       err("number 99999999999999999999", "unsigned", "uint64")},
      {R"({"mask":4294967296})", err("number 4294967296", "mask", "uint32")},
      {R"({"mask":-0})", err("number -0", "mask", "uint32")},
      {R"({"mask":true})", err("bool", "mask", "uint32")},
      {R"({"words":"a"})", err("string", "words", "list")},
      {R"({"words":{}})", err("object", "words", "list")},
      {R"({"words":0})", err("number 0", "words", "list")},
      {R"({"words":["a",5]})", err("number 5", "words", "string")},
      {R"({"words":[["a"]]})", err("array", "words", "string")},
      {R"({"item":[]})", err("array", "item", "object")},
      {R"({"item":"x"})", err("string", "item", "object")},
      {R"({"item":{"size":"x"}})", err("string", "item.size", "int64")},
      {R"({"items":[5]})", err("number 5", "items", "object")},
      {R"({"items":[{"name":true}]})", err("bool", "items.name", "string")},
      {R"({"items":{}})", err("object", "items", "list")},
  });
  // The path names each level but no position: in the second case the faulty entry comes after a
  // null that raises no error, and the text does not tell which entry it was.
  expectTypeErrors<listReply>({
      {R"({"results":[{"entries":[{"size":"1"}]}]})",
       err("string", "results.entries.size", "int64")},
      {R"({"results":[{"entries":[null,{"mode":-1}]}]})",
       err("number -1", "results.entries.mode", "uint32")},
      {R"({"results":[{"entries":{}}]})", err("object", "results.entries", "list")},
  });
  expectTypeErrors<listRequest>({
      {R"({"paths":["/a",5]})", err("number 5", "paths", "string")},
  });
  expectTypeErrors<readRequest>({
      {R"({"length":4294967296})", err("number 4294967296", "length", "uint32")},
      {R"({"handle":"1"})", err("string", "handle", "uint64")},
  });
}

// With no member to name, the text gives the name declared in the Record of the type. A number is
// still quoted as written, without the spaces around it.
TEST(JsonDecode, TopLevelValueOtherThanObjectOrNullIsATypeError) {
  expectTypeErrors<openRequest>({
      {"[]", "cannot decode array into object of type openRequest"},
      {" [{\"path\":\"/\"}] ", "cannot decode array into object of type openRequest"},
      {"\"s\"", "cannot decode string into object of type openRequest"},
      {"true", "cannot decode bool into object of type openRequest"},
      {"-1.5e3", "cannot decode number -1.5e3 into object of type openRequest"},
      {" 0 ", "cannot decode number 0 into object of type openRequest"},
  });
  expectTypeErrors<sample>({{"[{}]", "cannot decode array into object of type sample"}});
  expectTypeErrors<sampleItem>(
      {{"1e3", "cannot decode number 1e3 into object of type sampleItem"}});
}

TEST(JsonDecode, FirstTypeErrorWinsAndDecodingGoesOn) {
  sample got;
  // Three values are wrong here: signed, text and the first size. Only the first in the body is
  // reported.
  Status s = json::decode(
      R"({"signed":"x","text":5,"unsigned":3,"items":[{"size":"y"},{"size":4}],"mask":8})", got);
  EXPECT_EQ(s.message(), R"(cannot decode string into member "signed" of type int64)");
  // The record is filled as far as possible even though decode fails, so a caller must look at the
  // status before using it.
  EXPECT_EQ(got.Unsigned, 3u);
  EXPECT_EQ(got.Mask, 8u);
  // The element with the bad size still takes its place, so the 4 lands at index 1.
  ASSERT_EQ(got.Items.size(), 2u);
  EXPECT_EQ(got.Items[1].Size, 4);

  // First means first in the body, not in the declared order: items.size is reported here although
  // signed is declared earlier.
  expectTypeErrors<sample>({
      {R"({"items":[{"size":"y"}],"signed":"x"})",
       R"(cannot decode string into member "items.size" of type int64)"},
      {R"({"zzz":"ignored","words":["a",1,true],"text":2})",
       R"(cannot decode number 1 into member "words" of type string)"},
  });
}

}  // namespace
}  // namespace peekfs
