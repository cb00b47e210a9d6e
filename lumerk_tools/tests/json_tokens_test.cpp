// The shared JSON token reader: what each token decodes to, and for every
// way one can fail the fault and the bytes it names, which the two JSON
// readers word in their own texts.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "lumerk_tools/json_tokens.h"

namespace lumerk {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

struct StringCase {
  std::string_view name;
  std::string_view body;  // after the opening quote
  bool check_utf8;
  std::string_view text;  // decoded, when it reads
  std::size_t end;        // pos after it reads
};

TEST(JsonTokens, StringBodiesDecodeTheirEscapes) {
  const StringCase cases[] = {
      {"plain", "abc\"x", true, "abc", 4},
      {"empty", "\"", true, "", 1},
      {"short escapes", R"(\"\\\/\b\f\n\r\t")", true, "\"\\/\b\f\n\r\t", 17},
      {"a BMP escape", R"(\u00e9")", true, "\xc3\xa9", 7},
      {"a surrogate pair", R"(\ud83d\ude00")", true, "\xf0\x9f\x98\x80", 13},
      {"UTF-8 as it is", "\xc3\xa9\"", true, "\xc3\xa9", 3},
      {"unchecked high bytes", "\xff\xfe\"", false, "\xff\xfe", 3},
      {"long plain run", "0123456789abcdef0123456789\"", true, "0123456789abcdef0123456789", 27},
  };
  for (const auto& c : cases) {
    std::size_t pos = 0;
    std::string out;
    auto r = read_json_string_body(c.body, pos, out, c.check_utf8);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(out, c.text) << c.name;
    EXPECT_EQ(pos, c.end) << c.name;
  }
}

struct FaultCase {
  std::string_view name;
  std::string_view input;
  JsonTokenFault fault;
  std::size_t at;
  std::size_t escape_at = 0;
  std::size_t hex_at = kNone;
};

void expect_fault(const FaultCase& c, const JsonTokenResult<void>& r) {
  ASSERT_FALSE(r) << c.name;
  EXPECT_EQ(r.error().fault, c.fault) << c.name;
  EXPECT_EQ(r.error().at, c.at) << c.name;
  EXPECT_EQ(r.error().escape_at, c.escape_at) << c.name;
  EXPECT_EQ(r.error().hex_at, c.hex_at) << c.name;
}

TEST(JsonTokens, StringFaultsNameTheBytesThatStoppedThem) {
  using enum JsonTokenFault;
  const FaultCase cases[] = {
      {"no closing quote", "abc", End, 3},
      {"cut after a backslash", "ab\\", End, 3, 2},
      {"raw line feed", "a\nb\"", ControlCharacter, 1},
      {"raw NUL after a long run", std::string_view("0123456789abcdefg\0\"", 19), ControlCharacter, 17},
      {"bad lead byte", "a\xff\"", InvalidUtf8, 1},
      {"overlong sequence", "\xc0\xaf\"", InvalidUtf8, 0},
      {"encoded surrogate", "\xed\xa0\x80\"", InvalidUtf8, 0},
      {"unknown escape", R"(a\q")", InvalidEscape, 2, 1},
      {"bad hex digit", R"(\u12g4")", InvalidHexDigit, 4, 0, 2},
      {"hex cut short", R"(\u12)", End, 4, 0, 2},
      {"lone low half", R"(\udc00")", LoneLowSurrogate, 6},
      {"high half then text", R"(\ud800x")", MissingLowSurrogate, 6},
      {"high half at the end", R"(\ud800)", MissingLowSurrogate, 6},
      {"high half then a BMP escape", R"(\ud800\u0041")", InvalidLowSurrogate, 12},
      {"high half then bad digits", R"(\ud800\uzz00")", InvalidHexDigit, 8, 0, 8},
  };
  for (const auto& c : cases) {
    std::size_t pos = 0;
    std::string out;
    JsonTokenResult<void> r = read_json_string_body(c.input, pos, out, true);
    expect_fault(c, r);
  }
}

TEST(JsonTokens, UncheckedBytesStillStopAtControlCharacters) {
  std::size_t pos = 0;
  std::string out;
  auto r = read_json_string_body("\xff\x01\"", pos, out, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fault, JsonTokenFault::ControlCharacter);
  EXPECT_EQ(r.error().at, 1u);
}

TEST(JsonTokens, NumbersReadTheirIntegerPartAndTheRest) {
  struct Case {
    std::string_view input;
    bool negative;
    bool overflow;
    uint64_t magnitude;
    bool integer;
    std::size_t end;
  };
  const Case cases[] = {
      {"0", false, false, 0, true, 1},
      {"-0", true, false, 0, true, 2},
      {"42,", false, false, 42, true, 2},
      {"18446744073709551615", false, false, UINT64_MAX, true, 20},
      {"18446744073709551616", false, true, 1844674407370955161, true, 20},
      {"-9223372036854775808", true, false, 9223372036854775808ULL, true, 20},
      {"1.5", false, false, 1, false, 3},
      {"1e9]", false, false, 1, false, 3},
      {"2.5E-3", false, false, 2, false, 6},
      {"0e+1", false, false, 0, false, 4},
  };
  for (const auto& c : cases) {
    std::size_t pos = 0;
    auto whole = read_json_integer_part(c.input, pos);
    ASSERT_TRUE(whole) << c.input;
    EXPECT_EQ(whole->negative, c.negative) << c.input;
    EXPECT_EQ(whole->overflow, c.overflow) << c.input;
    EXPECT_EQ(whole->magnitude, c.magnitude) << c.input;
    auto rest = read_json_number_rest(c.input, pos);
    ASSERT_TRUE(rest) << c.input;
    EXPECT_EQ(*rest, c.integer) << c.input;
    EXPECT_EQ(pos, c.end) << c.input;
  }
}

TEST(JsonTokens, NumberAndWordFaults) {
  using enum JsonTokenFault;
  const FaultCase numbers[] = {
      {"a lone minus", "-", End, 1},
      {"minus then a letter", "-x", NoDigit, 1},
      {"a leading zero", "012", LeadingZero, 0},
      {"a negative leading zero", "-01", LeadingZero, 1},
      {"point at the end", "1.", End, 2},
      {"point then a letter", "1.x", NoDigit, 2},
      {"exponent without digits", "1e+", End, 3},
      {"exponent then a letter", "1Ex", NoDigit, 2},
  };
  for (const auto& c : numbers) {
    std::size_t pos = 0;
    JsonTokenResult<void> r = read_json_integer_part(c.input, pos).and_then([&](JsonInteger) {
      return read_json_number_rest(c.input, pos).map([](bool) {});
    });
    expect_fault(c, r);
  }
  const FaultCase words[] = {
      {"misspelt", "ture", WordMismatch, 1},
      {"cut short", "fals", End, 4},
      {"wrong first byte", "xull", WordMismatch, 0},
  };
  const std::string_view expected[] = {"true", "false", "null"};
  for (std::size_t i = 0; i < std::size(words); ++i) {
    std::size_t pos = 0;
    expect_fault(words[i], read_json_word(words[i].input, pos, expected[i]));
  }
  std::size_t pos = 1;
  ASSERT_TRUE(read_json_word(" null", pos, "null"));
  EXPECT_EQ(pos, 5u);
}

TEST(JsonTokens, BlanksAreTheFourOfTheGrammar) {
  std::size_t pos = 0;
  skip_json_blanks(" \t\r\n\f1", pos);
  EXPECT_EQ(pos, 4u);
}

}  // namespace
}  // namespace lumerk
