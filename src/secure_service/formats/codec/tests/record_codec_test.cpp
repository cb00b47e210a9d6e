#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "src/secure_service/formats/codec/record_value.h"
#include "src/secure_service/formats/codec/tests/codec_test_record.h"

namespace messenger::codec {
namespace {

using testing::TestChild;
using testing::TestItem;
using testing::TestRecord;

ReadResult<TestRecord> read(std::string_view text) {
  return read_record<TestRecord>(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// `depth` levels in all: the record, then lists and items in turn, the item
// at the last level with no `kids`.
std::string nested_items(int depth) {
  std::string open = R"({"v":1,"count":1,"stamp":1,"name":"n")";
  std::string close = "}";
  for (int level = 2; level <= depth; ++level) {
    if (level % 2 == 0) {
      open += level == 2 ? R"(,"items":[)" : R"(,"kids":[)";
      close = "]" + close;
    } else {
      open += R"({"label":"l")";
      close = "}" + close;
    }
  }
  return open + close;
}

std::string deep_unknown(int depth) {
  return R"({"v":1,"unknown":)" + std::string(depth, '[') + "{}" + std::string(depth, ']') +
         R"(,"count":1,"stamp":1,"name":"n"})";
}

struct ReaderCase {
  std::string label;
  std::string input;
  bool reads;
};

std::vector<ReaderCase> reader_cases() {
  const std::string req = R"("v":1,"count":2,"stamp":3,"name":"n")";
  return {
      {"all required members", "{" + req + "}", true},
      {"keys in any order", R"({"name":"n","stamp":3,"count":2,"v":1})", true},
      {"repeated key", "{" + req + R"(,"v":2})", false},
      {"repeated key with an equal value", "{" + req + R"(,"v":1})", false},
      {"repeated optional key", "{" + req + R"(,"note":"a","note":"a"})", false},
      {"key case differs", R"({"V":1,"count":2,"stamp":3,"name":"n"})", false},
      {"keys written with escapes", R"({"\u0076":1,"co\u0075nt":2,"stamp":3,"name":"n"})", true},
      {"repeated key once escaped", "{" + req + R"(,"\u0076":1})", false},
      {"unterminated key", R"({"v":1,"count":2,"stamp":3,"name)", false},
      {"missing required member", R"({"v":1,"count":2,"stamp":3})", false},
      {"unknown key with nested arrays skipped",
       "{" + req + R"(,"extra":{"a":[1,[2,{"b":[true,null,-1.5e+3,"\u00e9"]}]],"c":{}}})", true},
      {"unknown key with broken value", "{" + req + R"(,"extra":[1,2})", false},
      {"array form full", R"([1,2,3,"n",true,"x",{"name":"c","size":1},[["l"]]])", true},
      {"array form short by optional members", R"([1,2,3,"n"])", true},
      {"array form short by a required member", R"([1,2,3])", false},
      {"array form one too many", R"([1,2,3,"n",true,"x",null,[],0])", false},
      {"empty array form", "[]", false},
      {"v 255", R"({"v":255,"count":2,"stamp":3,"name":"n"})", true},
      {"v 256", R"({"v":256,"count":2,"stamp":3,"name":"n"})", false},
      {"v -1", R"({"v":-1,"count":2,"stamp":3,"name":"n"})", false},
      {"v 1.0", R"({"v":1.0,"count":2,"stamp":3,"name":"n"})", false},
      {"v 1e0", R"({"v":1e0,"count":2,"stamp":3,"name":"n"})", false},
      {"v as a string", R"({"v":"1","count":2,"stamp":3,"name":"n"})", false},
      {"v with a leading zero", R"({"v":01,"count":2,"stamp":3,"name":"n"})", false},
      {"u32 limit", R"({"v":1,"count":4294967295,"stamp":3,"name":"n"})", true},
      {"u32 one beyond", R"({"v":1,"count":4294967296,"stamp":3,"name":"n"})", false},
      {"i64 max", R"({"v":1,"count":2,"stamp":9223372036854775807,"name":"n"})", true},
      {"i64 min", R"({"v":1,"count":2,"stamp":-9223372036854775808,"name":"n"})", true},
      {"i64 one above", R"({"v":1,"count":2,"stamp":9223372036854775808,"name":"n"})", false},
      {"i64 one below", R"({"v":1,"count":2,"stamp":-9223372036854775809,"name":"n"})", false},
      {"beyond 64 bits", R"({"v":1,"count":2,"stamp":99999999999999999999,"name":"n"})", false},
      {"bool as a number", "{" + req + R"(,"flag":1})", false},
      {"null for a required text", R"({"v":1,"count":2,"stamp":3,"name":null})", false},
      {"null for an optional text", "{" + req + R"(,"note":null})", false},
      {"null for an optional record", "{" + req + R"(,"child":null})", true},
      {"null for a list", "{" + req + R"(,"items":null})", false},
      {"null for the record", "null", false},
      {"trailing line feed", "{" + req + "}\n", true},
      {"white space around tokens", " \t\r\n{ \"v\" : 1 , \"count\":2,\"stamp\":3,\"name\":\"n\" } \r\n", true},
      {"second document", "{" + req + "}{" + req + "}", false},
      {"trailing garbage", "{" + req + "} x", false},
      {"form feed after the document", "{" + req + "}\f", false},
      {"127 levels", nested_items(127), true},
      {"128 levels", nested_items(128), false},
      {"unknown member 100000 deep", deep_unknown(100'000), true},
      {"unknown member 100000 deep, unclosed", R"({"v":1,"x":)" + std::string(100'000, '['), false},
      {"lone high surrogate escape", R"({"v":1,"count":2,"stamp":3,"name":"\ud800"})", false},
      {"lone low surrogate escape", R"({"v":1,"count":2,"stamp":3,"name":"\udc00x"})", false},
      {"lone surrogate in a skipped value", "{" + req + R"(,"x":"\ud83d"})", false},
      {"surrogate pair", R"({"v":1,"count":2,"stamp":3,"name":"\ud83d\ude00"})", true},
      {"raw control character in a string", "{\"v\":1,\"count\":2,\"stamp\":3,\"name\":\"a\x01\"}", false},
      {"invalid escape", R"({"v":1,"count":2,"stamp":3,"name":"\x"})", false},
      {"invalid UTF-8 in a string", "{\"v\":1,\"count\":2,\"stamp\":3,\"name\":\"\xC3\x28\"}", false},
      {"invalid UTF-8 in a skipped string", "{" + req + ",\"x\":\"\xED\xA0\x80\"}", false},
      {"truncated", R"({"v":1,"count":2,"stamp")", false},
      {"empty input", "", false},
      {"nested record in array form", "{" + req + R"(,"child":["c",7]})", true},
      {"nested record short", "{" + req + R"(,"child":["c"]})", false},
      {"nested record missing member", "{" + req + R"(,"child":{"name":"c"}})", false},
  };
}

TEST(RecordCodec, ReaderRules) {
  for (const auto& c : reader_cases()) {
    auto r = read(c.input);
    EXPECT_EQ(r.has_value(), c.reads) << c.label << (r ? "" : ": " + r.error().to_string());
  }
}

// A parsed value reads as its text does: every case a JSON parser takes
// (a parsed object keeps one of a repeated key's values, so those cases
// are left out) reads or fails alike, and reads to the same record.
TEST(RecordCodec, ParsedValueReadsAsItsText) {
  int compared = 0;
  for (const auto& c : reader_cases()) {
    if (c.label.find("repeated") != std::string::npos) continue;
    const auto value = nlohmann::json::parse(c.input, nullptr, false);
    if (value.is_discarded()) continue;
    ++compared;
    auto from_text = read(c.input);
    auto from_value = read_record_value<TestRecord>(value);
    ASSERT_EQ(from_value.has_value(), from_text.has_value())
        << c.label << (from_value ? "" : ": " + from_value.error().to_string());
    if (from_text)
      EXPECT_EQ(*from_value, *from_text) << c.label;
    else
      EXPECT_EQ(from_value.error().offset, 0u) << c.label;
  }
  EXPECT_GT(compared, 30);
  // The value's own rules where a text has none of its own: a number parsed
  // with a fraction is no integer, and members of a record in a list read
  // by position as in the text.
  EXPECT_EQ(read_record_value<TestRecord>(nlohmann::json::parse(R"({"v":2.0,"count":2,"stamp":3,"name":"n"})"))
                .error()
                .to_string(),
            "member \"v\": expected an integer at 0");
  EXPECT_EQ(read_record_value<TestRecord>(nlohmann::json::parse(R"([1,2,3])")).error().to_string(),
            "array form too short: no value at position 3 at 0");
}

TEST(RecordCodec, ReadsValuesAndDefaults) {
  auto full = read(R"([7,4294967295,-9223372036854775808,"n\u00e9\n",true,"x",{"name":"c","size":9},)"
                   R"([{"label":"a","kids":[["b"]]}]])");
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(full->v, 7);
  EXPECT_EQ(full->count, 4294967295u);
  EXPECT_EQ(full->stamp, INT64_MIN);
  EXPECT_EQ(full->name, "n\xC3\xA9\n");
  EXPECT_TRUE(full->flag);
  EXPECT_EQ(full->note, "x");
  EXPECT_EQ(full->child, (TestChild{"c", 9}));
  EXPECT_EQ(full->items, (std::vector<TestItem>{{"a", std::vector<TestItem>{{"b", std::nullopt}}}}));

  // Absent optional members keep the record's own defaults; so does the
  // short array form.
  for (const auto* text : {R"({"v":1,"count":2,"stamp":-3,"name":"n","ignored":[{}]})", R"([1,2,-3,"n"])"}) {
    auto r = read(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, (TestRecord{1, 2, -3, "n", false, "none", std::nullopt, {}})) << text;
  }
  auto null_child = read(R"({"v":1,"count":2,"stamp":3,"name":"n","child":null})");
  ASSERT_TRUE(null_child);
  EXPECT_FALSE(null_child->child);
}

TEST(RecordCodec, ErrorsNameTheFaultAndPlace) {
  struct Case {
    std::string input;
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"({"v":1,"v":1,"count":2,"stamp":3,"name":"n"})", "repeated key \"v\" at 7"},
      {R"({"v":1,"\u0076":1,"count":2,"stamp":3,"name":"n"})", "repeated key \"v\" at 7"},
      {R"({"v":1,"count":2,"stamp":3})", "missing member \"name\" at 27"},
      {R"({"v":256,"count":2,"stamp":3,"name":"n"})", "member \"v\": integer out of range at 5"},
      {R"({"v":1,"count":2,"stamp":3,"name":"n"} {})", "trailing characters at 39"},
      {R"([1,2,3,"n",true,"x",null,[],0])", "more elements than the record has members at 28"},
  };
  for (const auto& c : cases) {
    auto r = read(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().to_string(), c.text) << c.input;
  }
  const std::vector<std::pair<std::string, std::string>> found = {
      {nested_items(128), "nesting deeper than 127 levels"},
      {R"({"v":1,"count":2,"stamp":3,"name":"\ud800"})", "lone surrogate escape"},
      {"{\"v\":1,\"count\":2,\"stamp\":3,\"name\":\"\xC3\x28\"}", "invalid UTF-8 at 35"},
      {R"({"v":1.0,"count":2,"stamp":3,"name":"n"})", "number is not an integer"},
  };
  for (const auto& [input, text] : found) {
    auto r = read(input);
    ASSERT_FALSE(r) << input;
    EXPECT_NE(r.error().to_string().find(text), std::string::npos) << r.error().to_string();
  }
}

TEST(RecordCodec, TextEntryReadsAndChecksUtf8) {
  EXPECT_TRUE(read_record_text<TestRecord>(R"({"v":1,"count":2,"stamp":3,"name":"\u3000"})"));
  EXPECT_FALSE(read_record_text<TestRecord>("{\"v\":1,\"count\":2,\"stamp\":3,\"name\":\"\xFF\"}"));
}

TEST(RecordCodec, WriterIsCompactInMemberOrder) {
  TestRecord r{1,
               2,
               -3,
               "caf\xC3\xA9 \xF0\x9F\x98\x80",
               true,
               "\"q\\\x01\n\t/",
               TestChild{"c", 4},
               {TestItem{"a", std::vector<TestItem>{}}, TestItem{"b", std::nullopt}}};
  auto text = write_record(r);
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      "{\"v\":1,\"count\":2,\"stamp\":-3,\"name\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\",\"flag\":true,"
      R"("note":"\"q\\\u0001\n\t/","child":{"name":"c","size":4},"items":[{"label":"a","kids":[]},{"label":"b"}]})");
  auto back = read_record_text<TestRecord>(*text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, r);

  // A record with no child leaves the key out; the defaults are written.
  auto bare = write_record(TestRecord{});
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, R"({"v":0,"count":0,"stamp":0,"name":"","flag":false,"note":"none","items":[]})");
  auto bare_back = read_record_text<TestRecord>(*bare);
  ASSERT_TRUE(bare_back);
  EXPECT_EQ(*bare_back, TestRecord{});
}

TEST(RecordCodec, WriterRefusesTextThatIsNotUtf8) {
  TestRecord r;
  r.name = "\xC3";
  EXPECT_FALSE(write_record(r));
}

TEST(RecordCodec, ArrayFormReadsLikeObjectForm) {
  auto object = read(R"({"v":1,"count":2,"stamp":3,"name":"n","flag":true,"note":"x","child":{"name":"c","size":1},)"
                     R"("items":[{"label":"l"}]})");
  auto array = read(R"([1,2,3,"n",true,"x",["c",1],[["l"]]])");
  ASSERT_TRUE(object);
  ASSERT_TRUE(array);
  EXPECT_EQ(*object, *array);
}

// Nullable members: written as null when none, read as none when null or
// missing. The optional member between them keeps its default.
struct NullableRecord {
  int64_t id = 0;
  std::optional<std::string> seen;
  std::string tag = "t";
  std::optional<std::string> note;
  std::optional<std::string> left_out;
  bool operator==(const NullableRecord&) const = default;
};

}  // namespace

template <>
struct RecordTable<NullableRecord> {
  using R = NullableRecord;
  static constexpr auto table = codec::table<R>(4, required("id", &R::id), nullable("seen", &R::seen),
                                                optional("tag", &R::tag), nullable("note", &R::note),
                                                optional("leftOut", &R::left_out));
};

namespace {

TEST(RecordCodec, NullableMembersAreWrittenAsNull) {
  EXPECT_EQ(write_record(NullableRecord{}).value(), R"({"id":0,"seen":null,"tag":"t","note":null})");
  const NullableRecord full{-1, "s", "x", "", "l"};
  const std::string text = write_record(full).value();
  EXPECT_EQ(text, R"({"id":-1,"seen":"s","tag":"x","note":"","leftOut":"l"})");
  EXPECT_EQ(read_record_text<NullableRecord>(text).value(), full);
  EXPECT_EQ(record_value(NullableRecord{}).dump(), R"({"id":0,"note":null,"seen":null,"tag":"t"})");

  for (const char* none : {R"({"id":3})", R"({"id":3,"seen":null,"note":null})", R"([3,null,"t",null])"}) {
    auto r = read_record_text<NullableRecord>(none);
    ASSERT_TRUE(r) << none;
    EXPECT_EQ(*r, (NullableRecord{3, std::nullopt, "t", std::nullopt, std::nullopt})) << none;
  }
  EXPECT_FALSE(read_record_text<NullableRecord>(R"({"id":3,"seen":null,"seen":"s"})"));
  EXPECT_FALSE(read_record_text<NullableRecord>(R"({"id":3,"tag":null})"));
  EXPECT_FALSE(read_record_text<NullableRecord>(R"({"id":3,"note":1})"));

  // A short array names the first position no default fills: the nullable
  // one, else the last the array form needs.
  for (const auto& [text_in, position] :
       {std::pair{"[]", 0}, std::pair{"[3]", 1}, std::pair{R"([3,null])", 3}, std::pair{R"([3,null,"t"])", 3}}) {
    auto r = read_record_text<NullableRecord>(text_in);
    ASSERT_FALSE(r) << text_in;
    EXPECT_EQ(r.error().text, "array form too short: no value at position " + std::to_string(position)) << text_in;
  }
}

}  // namespace
}  // namespace messenger::codec
