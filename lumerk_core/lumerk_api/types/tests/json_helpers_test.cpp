#include <gtest/gtest.h>

#include "lumerk_core/lumerk_api/types/json_helpers.h"
#include "lumerk_core/crypto/typed_group.h"

namespace lumerk {
namespace {

using detail::kMaxJsonDepth;

struct Sample {
  std::string name;
  uint32_t count = 0;
  std::vector<int> values;
  PublicKeyGroup keys;

  std::string debug_text() const { return "Sample { name: \"" + name + "\" }"; }
  friend bool operator==(const Sample&, const Sample&) = default;
};
// Written by hand: the groups' JSON form reads by value, which the
// field-list macros of the JSON library cannot use.
void to_json(nlohmann::json& j, const Sample& s) {
  j = nlohmann::json{{"name", s.name}, {"count", s.count}, {"values", s.values}, {"keys", s.keys}};
}
void from_json(const nlohmann::json& j, Sample& s) {
  j.at("name").get_to(s.name);
  j.at("count").get_to(s.count);
  j.at("values").get_to(s.values);
  s.keys = j.at("keys").get<PublicKeyGroup>();
}

Sample sample() {
  Sample s{"n", 3, {1, -2}, {}};
  s.keys.typed_group_add(PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 7))));
  return s;
}

TEST(JsonHelpers, CompactTextAndBytesRoundTrip) {
  const auto s = sample();
  const std::string key = PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 7))).to_string();
  const std::string text = serialize_json(s);
  EXPECT_EQ(text, R"({"count":3,"keys":[")" + key + R"("],"name":"n","values":[1,-2]})");
  const auto bytes = serialize_json_bytes(s);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text);
  const auto back = deserialize_json<Sample>(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, s);
}

std::string parse_value(std::string_view input) {
  return "deserialize_json:\n---\n" + std::string(input) + "\n---\n to type lumerk::(anonymous namespace)::Sample";
}

TEST(JsonHelpers, DecodingFailuresAreParseErrors) {
  const struct {
    std::string input;
    std::string message;
  } cases[] = {
      {"",
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {R"({"name":"n","count":"three","values":[],"keys":[]})",
       "[json.exception.type_error.302] type must be number, but is string"},
      {R"({"name":"n","count":1,"values":[],"keys":[]} x)",
       "[json.exception.parse_error.101] parse error at line 1, column 46: syntax error while parsing value - "
       "invalid literal; last read: '\"keys\":[]} x'; expected end of input"},
      {R"({"name":"n","count":1,"values":[]})", "[json.exception.out_of_range.403] key 'keys' not found"},
      {R"({"name":"n","count":1,"values":[],"keys":["LMK0:AA=="]})",
       "[json.exception.other_error.501] Generic: failed to decode"},
  };
  for (const auto& tc : cases) {
    const auto r = deserialize_json<Sample>(tc.input);
    ASSERT_FALSE(r.has_value()) << tc.input;
    EXPECT_EQ(r.error(), LumerkAPIError::parse_error(tc.message, parse_value(tc.input))) << r.error().to_string();
  }
  // The empty input: the value's input part is empty.
  EXPECT_EQ(deserialize_json<Sample>("").error().value(),
            "deserialize_json:\n---\n\n---\n to type lumerk::(anonymous namespace)::Sample");
}

TEST(JsonHelpers, DeepNestingAndBadUtf8AreErrorsNotCrashes) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(deserialize_json<nlohmann::json>(nested(kMaxJsonDepth)).has_value());
  const auto too_deep = deserialize_json<nlohmann::json>(nested(kMaxJsonDepth + 1));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message(), "nesting depth exceeds 128 at byte 128");
  EXPECT_FALSE(deserialize_json<Sample>(nested(100000)).has_value());
  // Brackets inside strings do not count.
  const std::string in_string = "[\"" + std::string(1000, '[') + "\\\"\"]";
  EXPECT_TRUE(deserialize_json<nlohmann::json>(in_string).has_value());
  EXPECT_FALSE(deserialize_json<nlohmann::json>("\"\xff\"").has_value());
}

TEST(JsonHelpers, EncodingFailureIsFatal) {
  Sample s = sample();
  s.name = "bad \xff utf-8";
  try {
    (void)serialize_json(s);
    ADD_FAILURE() << "no fault";
  } catch (const FatalFault& f) {
    EXPECT_EQ(f.message(),
              "failed to serialize json value: [json.exception.type_error.316] invalid UTF-8 byte at index 4: 0xFF"
              "\nval=Sample { name: \"bad \xff utf-8\" }");
  }
  try {
    (void)serialize_json_bytes(s);
    ADD_FAILURE() << "no fault";
  } catch (const FatalFault& f) {
    EXPECT_EQ(f.message().rfind("failed to serialize json value to bytes: [json.exception.type_error.316]", 0), 0u)
        << f.message();
  }
}

}  // namespace
}  // namespace lumerk
