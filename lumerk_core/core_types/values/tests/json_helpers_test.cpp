#include <gtest/gtest.h>

#include "lumerk_core/core_types/values/json_helpers.h"
#include "lumerk_core/core_types/typed_group.h"

namespace lumerk::json_helpers_test {
namespace {

struct Sample {
  std::string name;
  uint32_t count = 0;
  std::vector<uint32_t> values;
  PublicKeyGroup keys;

  std::string debug_text() const { return "Sample { name: \"" + name + "\" }"; }
  friend bool operator==(const Sample&, const Sample&) = default;
};
constexpr std::array<std::string_view, 4> kSampleFields = {"name", "count", "values", "keys"};
void json_write(JsonWriter& w, const Sample& s) {
  w.begin_object();
  json_write_field(w, "name", s.name);
  json_write_field(w, "count", s.count);
  json_write_field(w, "values", s.values);
  json_write_field(w, "keys", s.keys);
  w.end_object();
}
JsonStatus json_read(const JsonValue& j, Sample& s) {
  auto r = JsonRecordReader::open(j, "Sample", kSampleFields);
  if (!r) return err(std::move(r.error()));
  LUMERK_JSON_TRY(r->required(0, s.name));
  LUMERK_JSON_TRY(r->required(1, s.count));
  LUMERK_JSON_TRY(r->required(2, s.values));
  return r->required(3, s.keys);
}

Sample sample() {
  Sample s{"n", 3, {1, 2}, {}};
  s.keys.typed_group_add(PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 7))));
  return s;
}

TEST(JsonHelpers, CompactTextAndBytesRoundTrip) {
  const auto s = sample();
  const std::string key = PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 7))).to_string();
  const std::string text = serialize_json(s);
  EXPECT_EQ(text, R"({"name":"n","count":3,"values":[1,2],"keys":[")" + key + R"("]})");
  const auto bytes = serialize_json_bytes(s);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text);
  const auto back = deserialize_json<Sample>(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, s);
}

std::string parse_value(std::string_view input) {
  return "deserialize_json:\n---\n" + std::string(input) +
         "\n---\n to type lumerk::json_helpers_test::(anonymous namespace)::Sample";
}

TEST(JsonHelpers, DecodingFailuresAreParseErrors) {
  const struct {
    std::string input;
    std::string message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"name":"n","count":"three","values":[],"keys":[]})",
       "invalid type: string \"three\", expected u32 at line 1 column 27"},
      {R"({"name":"n","count":1,"values":[],"keys":[]} x)", "trailing characters at line 1 column 46"},
      {R"({"name":"n","count":1,"values":[]})", "missing field `keys` at line 1 column 34"},
      {R"({"name":"n","count":1,"values":[],"keys":["LMK0:AA=="]})", "Generic: failed to decode at line 1 column 53"},
  };
  for (const auto& tc : cases) {
    const auto r = deserialize_json<Sample>(tc.input);
    ASSERT_FALSE(r.has_value()) << tc.input;
    EXPECT_EQ(r.error(), LumerkAPIError::parse_error(tc.message, parse_value(tc.input))) << r.error().to_string();
  }
  // The empty input: the value's input part is empty.
  EXPECT_EQ(deserialize_json<Sample>("").error().value(),
            "deserialize_json:\n---\n\n---\n to type lumerk::json_helpers_test::(anonymous namespace)::Sample");
}

TEST(JsonHelpers, DeepNestingAndBadUtf8AreErrorsNotCrashes) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(deserialize_json<JsonValue>(nested(kMaxJsonDepth)).has_value());
  const auto too_deep = deserialize_json<JsonValue>(nested(kMaxJsonDepth + 1));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message(), "recursion limit exceeded at line 1 column 128");
  EXPECT_FALSE(deserialize_json<Sample>(nested(100000)).has_value());
  // Brackets inside strings do not count.
  const std::string in_string = "[\"" + std::string(1000, '[') + "\\\"\"]";
  EXPECT_TRUE(deserialize_json<JsonValue>(in_string).has_value());
  EXPECT_FALSE(deserialize_json<JsonValue>("\"\xff\"").has_value());
}

TEST(JsonHelpers, EncodingFailureIsFatal) {
  Sample s = sample();
  s.name = "bad \xff utf-8";
  try {
    (void)serialize_json(s);
    ADD_FAILURE() << "no fault";
  } catch (const FatalFault& f) {
    EXPECT_EQ(f.message(), "failed to serialize json value: invalid UTF-8 byte at index 4: 0xFF"
                           "\nval=Sample { name: \"bad \xff utf-8\" }");
  }
  try {
    (void)serialize_json_bytes(s);
    ADD_FAILURE() << "no fault";
  } catch (const FatalFault& f) {
    EXPECT_EQ(f.message().rfind("failed to serialize json value to bytes: invalid UTF-8 byte", 0), 0u) << f.message();
  }
}

}  // namespace
}  // namespace lumerk::json_helpers_test
