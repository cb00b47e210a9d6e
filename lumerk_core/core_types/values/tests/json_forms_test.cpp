// The reading rules and the writer of the persisted JSON forms.
#include <gtest/gtest.h>

#include "lumerk_core/core_types/values/json_helpers.h"
#include "lumerk_core/core_types/values/testing/json_form_sample.h"
#include "lumerk_tools/json_writer.h"

namespace lumerk::json_forms_test {
namespace {

using namespace lumerk::testing;

NodeId node(uint8_t fill) { return NodeId(kCryptoKindLMK0, BareNodeId(std::vector<uint8_t>(32, fill))); }

template <class T, class F = json_form::Plain>
std::string error_of(std::string_view text, F form = {}) {
  auto r = read_json_text<T>(text, form);
  return r ? std::string("read") : r.error();
}

const std::string kNode = node(1).to_string();

std::string fixture_text() {
  return R"({"count":7,"stamp":"5","node":")" + kNode + R"(","data":[1,2],"subkeys":[[0,3]],"flag":true})";
}

Fixture fixture() {
  Fixture f{7, 5, node(1), {1, 2}, {}, true};
  f.subkeys.insert(0, 3);
  return f;
}

TEST(JsonReadingRules, BadInputsFailWithTheirTexts) {
  using U64Text = json_form::U64Text;
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  const std::string deep_bad = std::string(128, '[') + std::string(128, ']');
  const struct {
    const char* what;
    std::string result;
    std::string expected;
  } cases[] = {
      {"repeated field", error_of<Fixture>(R"({"count":1,"count":2})"), "duplicate field `count` at line 1 column 20"},
      {"missing field", error_of<Fixture>(R"({"count":1,"node":null,"data":[],"flag":true})"),
       "missing field `stamp` at line 1 column 45"},
      {"array one short", error_of<Fixture>(R"([1,"1",null,[],[]])"),
       "invalid length 5, expected struct Fixture with 6 elements at line 1 column 18"},
      {"array one long", error_of<Fixture>(R"([1,"1",null,[],[],true,0])"),
       "invalid length 7, expected struct Fixture with 6 elements at line 1 column 25"},
      {"trailing value", error_of<Fixture>(fixture_text() + " 1"), "trailing characters at line 1 column 126"},
      {"trailing whitespace", error_of<Fixture>(fixture_text() + " \t\r\n"), "read"},
      {"127 levels", error_of<JsonValue>(deep_ok), "read"},
      {"128 levels", error_of<JsonValue>(deep_bad), "recursion limit exceeded at line 1 column 128"},
      {"timestamp +5", error_of<uint64_t>(R"("+5")", U64Text{}), "read"},
      {"timestamp number", error_of<uint64_t>("5", U64Text{}),
       "invalid type: integer `5`, expected a string at line 1 column 1"},
      {"timestamp -5", error_of<uint64_t>(R"("-5")", U64Text{}), "invalid digit found in string at line 1 column 4"},
      {"timestamp empty", error_of<uint64_t>(R"("")", U64Text{}),
       "cannot parse integer from empty string at line 1 column 2"},
      {"timestamp +", error_of<uint64_t>(R"("+")", U64Text{}), "invalid digit found in string at line 1 column 3"},
      {"timestamp too large", error_of<uint64_t>(R"("18446744073709551616")", U64Text{}),
       "number too large to fit in target type at line 1 column 22"},
      {"u32 too large", error_of<uint32_t>("4294967296"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"u32 largest", error_of<uint32_t>("4294967295"), "read"},
      {"u64 beyond 64 bits", error_of<uint64_t>("18446744073709551616"),
       "invalid type: floating point `18446744073709551616`, expected u64 at line 1 column 20"},
      {"negative", error_of<uint8_t>("-1"), "invalid value: integer `-1`, expected u8 at line 1 column 2"},
      {"fraction", error_of<uint32_t>("1.0"), "invalid type: floating point `1.0`, expected u32 at line 1 column 3"},
      {"exponent", error_of<uint32_t>("1e0"), "invalid type: floating point `1e0`, expected u32 at line 1 column 3"},
      {"integer as string", error_of<uint32_t>(R"("1")"),
       "invalid type: string \"1\", expected u32 at line 1 column 3"},
      {"base64url padding", error_of<NodeId>(R"("AA==")"), "Generic: failed to decode at line 1 column 6"},
      {"base64url +", error_of<NodeId>(R"("A+A")"), "Generic: failed to decode at line 1 column 5"},
      {"base64url spare bits", error_of<NodeId>(R"("AB")"), "Generic: failed to decode at line 1 column 4"},
      {"base64url five characters", error_of<NodeId>(R"("AAAAA")"),
       "Generic: failed to get decode length at line 1 column 7"},
      {"LMK0: alone", error_of<NodeId>(R"("LMK0:")"), "Generic: failed to get decode length at line 1 column 7"},
      // An empty key would write back as "LMK0:" alone, which does not read.
      {"empty key", error_of<NodeId>(R"("")"),
       "invalid value: string \"\", expected a non-empty key at line 1 column 2"},
      {"empty key in a record", error_of<Fixture>(R"({"count":1,"stamp":"1","node":"","data":[],"flag":true})"),
       "invalid value: string \"\", expected a non-empty key at line 1 column 32"},
      {"empty key as a member name", error_of<std::map<NodeId, uint8_t>>(R"({"":1})"),
       "invalid value: string \"\", expected a non-empty key at line 1 column 5"},
      {"empty route in a selection", error_of<SampleSelection>(R"({"Safe":[""]})"),
       "invalid value: string \"\", expected a non-empty key at line 1 column 11"},
      {"key pair with three parts", error_of<KeyPair>(R"("LMK0:AAAA:AAAA:AAAA")"),
       "Parse error: 'input has incorrect parts' with value 'parts=3' at line 1 column 21"},
      {"record key with three parts", error_of<RecordKey>(R"("LMK0:AAAA:AAAA:AAAA")"),
       "Parse error: 'input has incorrect parts' with value 'parts=3' at line 1 column 21"},
      {"code of 3 bytes", error_of<CryptoKind>(R"("LMK")"),
       "Parse error: 'could not convert slice to array' with value 'LMK' at line 1 column 5"},
      {"code of 5 bytes", error_of<CryptoKind>(R"("LMK00")"),
       "Parse error: 'could not convert slice to array' with value 'LMK00' at line 1 column 7"},
      {"unknown variant", error_of<Stability>(R"("reliable")"),
       "unknown variant `reliable`, expected `LowLatency` or `Reliable` at line 1 column 10"},
      {"unknown of three", error_of<Sequencing>(R"({"Ordered":null})"),
       "unknown variant `Ordered`, expected one of `PreferUnordered`, `PreferOrdered`, `EnsureOrdered` at line 1 "
       "column 15"},
      {"variant object with a second member", error_of<SampleSelection>(R"({"Safe":{},"Unsafe":"EnsureOrdered"})"),
       "invalid value: map, expected map with a single key at line 1 column 36"},
      {"struct variant as a string", error_of<SampleSelection>(R"("Safe")"),
       "invalid type: unit variant, expected struct variant at line 1 column 6"},
      {"newtype variant as a string", error_of<SampleSelection>(R"("Unsafe")"),
       "invalid type: unit variant, expected newtype variant at line 1 column 8"},
      {"boolean as string", error_of<bool>(R"("true")"),
       "invalid type: string \"true\", expected a boolean at line 1 column 6"},
      {"boolean as number", error_of<bool>("1"), "invalid type: integer `1`, expected a boolean at line 1 column 1"},
      {"boolean as null", error_of<bool>("null"), "invalid type: null, expected a boolean at line 1 column 4"},
      {"boolean cut short", error_of<bool>("tru"), "EOF while parsing a value at line 1 column 3"},
      {"boolean misspelt", error_of<bool>("ture"), "expected ident at line 1 column 2"},
      {"boolean with blanks", error_of<bool>(" \nfalse\t"), "read"},
      {"record of another type", error_of<Fixture>("5"),
       "invalid type: integer `5`, expected struct Fixture at line 1 column 1"},
      {"line and column", error_of<Fixture>("{\n  \"count\": x}"), "expected value at line 2 column 12"},
      {"not UTF-8", error_of<std::string>("\"\xff\""), "invalid unicode code point at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
}

TEST(JsonReadingRules, OneValueReadsAlikeInEveryAcceptedShape) {
  const std::string shapes[] = {
      fixture_text(),
      R"({"flag":true,"subkeys":[[0,3]],"data":[1,2],"node":")" + kNode + R"(","stamp":"5","count":7})",
      R"({"x":{"deep":[1,{"y":null}]},"count":7,"stamp":"5","node":")" + kNode +
          R"(","z":"q","data":[1,2],"subkeys":[[0,3]],"flag":true,"w":-1.5e3})",
      " {\n\t\"count\" : 7 ,\r\n \"stamp\":\"5\", \"node\":\"" + kNode +
          "\" , \"data\" : [ 1 , 2 ] , \"subkeys\" : [ [ 0 , 3 ] ] , \"flag\" : true } \n",
      R"([7,"5",")" + kNode + R"(",[1,2],[[0,3]],true])",
      // A byte string may be a JSON string.
      R"({"count":7,"stamp":"+5","node":"LMK0:)" + node(1).value().to_string() +
          R"(","data":"\u0001\u0002","subkeys":[[0,3]],"flag":true})",
  };
  for (const auto& text : shapes) {
    auto r = read_json_text<Fixture>(text);
    ASSERT_TRUE(r) << text << ": " << r.error();
    EXPECT_EQ(*r, fixture()) << text;
  }
  // Missing and null optional members, a missing defaulted member.
  const auto absent = read_json_text<Fixture>(R"({"count":7,"stamp":"5","data":[],"flag":false})");
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_EQ(absent->node, std::nullopt);
  EXPECT_TRUE(absent->subkeys.empty());
  EXPECT_EQ(read_json_text<Fixture>(R"({"count":7,"stamp":"5","node":null,"data":[],"flag":false})").value(), *absent);
  // An all-defaults record reads from {} and [], and from a short array.
  EXPECT_EQ(read_json_text<SampleSpec>("{}").value(), SampleSpec{});
  EXPECT_EQ(read_json_text<SampleSpec>("[]").value(), SampleSpec{});
  EXPECT_EQ(read_json_text<SampleSpec>(R"([null,3])").value().hop_count, 3u);
  EXPECT_EQ(read_json_text<Stability>(R"({"Reliable":null})").value(), Stability::Reliable);
}

TEST(JsonWriter, CompactOrderedBytesAndEscapes) {
  EXPECT_EQ(serialize_json(fixture()), fixture_text());
  const auto bytes = serialize_json_bytes(fixture());
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), fixture_text());

  const std::string text = std::string("q\"b\\s/\x01\x1f\b\t\n\f\r\x7f") + "\xc3\xa9\xe2\x82\xac";
  EXPECT_EQ(serialize_json(text), "\"q\\\"b\\\\s/\\u0001\\u001f\\b\\t\\n\\f\\r\x7f\xc3\xa9\xe2\x82\xac\"");
  EXPECT_EQ(read_json_text<std::string>(serialize_json(text)).value(), text);
  // Escapes the writer never makes still read.
  EXPECT_EQ(read_json_text<std::string>(R"("\/\u00E9\ud83d\ude00")").value(), "/\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(error_of<std::string>(R"("\ude00")"), "lone leading surrogate in hex escape at line 1 column 7");

  const SampleSelection safe{SampleSpec{std::nullopt, 2, Stability::LowLatency, Sequencing::EnsureOrdered}};
  EXPECT_EQ(serialize_json(safe),
            R"({"Safe":{"preferred_route":null,"hop_count":2,"stability":"LowLatency","sequencing":"EnsureOrdered"}})");
  EXPECT_EQ(serialize_json(SampleSelection{Sequencing::PreferOrdered}), R"({"Unsafe":"PreferOrdered"})");
  EXPECT_EQ(read_json_text<SampleSelection>(serialize_json(safe)).value(), safe);
}

TEST(JsonElementForms, RangeSetsKeyGroupsAndMaps) {
  auto ranges = [](std::string_view text) {
    auto r = read_json_text<ValueSubkeyRangeSet>(text);
    return r ? serialize_json(*r) : r.error();
  };
  EXPECT_EQ(ranges("[[5,9],[0,4],[7,12]]"), "[[0,12]]");
  EXPECT_EQ(ranges("[[0,4],[5,9]]"), "[[0,9]]");
  EXPECT_EQ(ranges("[[5,3]]"), "[]");
  EXPECT_EQ(ranges("[[1]]"), "invalid length 1, expected a tuple of size 2 at line 1 column 4");
  EXPECT_EQ(ranges("[[1,2,3]]"), "invalid length 3, expected a tuple of size 2 at line 1 column 8");
  EXPECT_EQ(ranges("[[0,4294967296]]"), "invalid value: integer `4294967296`, expected u32 at line 1 column 14");

  // A later key of a kind replaces the earlier one in its place; the group
  // is sorted by kind.
  const NodeId other_kind(CryptoKind({'A', 'A', 'A', 'A'}), BareNodeId(std::vector<uint8_t>(32, 3)));
  const auto group = read_json_text<NodeIdGroup>("[\"" + node(1).to_string() + "\",\"" + other_kind.to_string() +
                                                 "\",\"" + node(2).to_string() + "\"]");
  ASSERT_TRUE(group) << group.error();
  EXPECT_EQ(serialize_json(*group), "[\"" + node(2).to_string() + "\",\"" + other_kind.to_string() + "\"]");

  // Text-keyed maps: a repeated key (as text or as the same key without
  // its kind) replaces the earlier value.
  using KeyMap = std::map<NodeId, uint32_t>;
  const auto by_key =
      read_json_text<KeyMap>("{\"" + node(1).to_string() + "\":1,\"" + node(1).value().to_string() + "\":2}");
  ASSERT_TRUE(by_key) << by_key.error();
  EXPECT_EQ(*by_key, (KeyMap{{node(1), 2}}));
  EXPECT_EQ(error_of<KeyMap>(R"({"AAAAA":1})"), "Generic: failed to get decode length at line 1 column 10");
  EXPECT_EQ(error_of<KeyMap>("[]"), "invalid type: sequence, expected a map at line 1 column 2");
  using Pairs = std::map<uint32_t, std::string>;
  auto pairs = read_json_text<Pairs>(R"([[2,"b"],[1,"a"],[2,"c"]])", json_form::PairMap<>{});
  ASSERT_TRUE(pairs) << pairs.error();
  EXPECT_EQ(*pairs, (Pairs{{1, "a"}, {2, "c"}}));
  JsonWriter w;
  json_form::PairMap<>{}.write(w, *pairs);
  EXPECT_EQ(w.text(), R"([[1,"a"],[2,"c"]])");
  EXPECT_EQ(error_of<Pairs>(R"([[1,"a",3]])", json_form::PairMap<>{}),
            "invalid length 3, expected a tuple of size 2 at line 1 column 10");
  // Four-character codes as map keys.
  using KindMap = std::map<CryptoKind, uint32_t>;
  EXPECT_EQ(error_of<KindMap>(R"({"LMK0":1,"LMK":2})"),
            "Parse error: 'could not convert slice to array' with value 'LMK' at line 1 column 17");
}

TEST(JsonEntryPoints, ParseErrorValuesOfTextAndBytes) {
  const auto text = deserialize_json<uint32_t>("[1]");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), LumerkAPIError::parse_error("invalid type: sequence, expected u32 at line 1 column 3",
                                                      "deserialize_json:\n---\n[1]\n---\n to type unsigned int"));
  const std::vector<uint8_t> bytes = {'[', '1', ']', 0xff};
  const auto from_bytes = deserialize_json_bytes<uint32_t>(bytes);
  ASSERT_FALSE(from_bytes);
  EXPECT_EQ(from_bytes.error(),
            LumerkAPIError::parse_error("trailing characters at line 1 column 4",
                                        "deserialize_json_bytes:\n---\n[91, 49, 93, 255]\n---\n to type unsigned int"));
  const std::string ok = "7";
  EXPECT_EQ(deserialize_json_bytes<uint32_t>(std::span(reinterpret_cast<const uint8_t*>(ok.data()), ok.size())).value(),
            7u);
}

}  // namespace
}  // namespace lumerk::json_forms_test
