#include <gtest/gtest.h>

#include <random>

#include "kv_database/key_encoding.h"

namespace lumerk::key_encoding_test {
namespace {

ByteBuffer b(std::initializer_list<uint8_t> v) { return ByteBuffer(v); }
ByteBuffer b(std::string_view s) { return ByteBuffer(s.begin(), s.end()); }

TEST(KeyEncoding, EncodeKeyTable) {
  struct Case {
    ByteBuffer key;
    std::string text;
  } cases[] = {
      {b({0x61, 0x24, 0x00, 0xFF}), "a$24$00$FF"},
      {{}, ""},
      {b({0x24}), "$24"},
      {b({0x5C}), "\\"},
      {b({0x7F}), "$7F"},
      {b({0x1F, 0x20, 0x7E}), "$1F ~"},
      {b("abc"), "abc"},
      {b("50%_x"), "50%_x"},
      {b({0xC3, 0xA9}), "$C3$A9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_key(c.key), c.text);
    EXPECT_EQ(decode_key(c.text), c.key) << c.text;
  }
}

TEST(KeyEncoding, DecodeKeyTable) {
  struct Case {
    std::string text;
    std::optional<ByteBuffer> key;
  } cases[] = {
      {"a$24$00$FF", b({0x61, 0x24, 0x00, 0xFF})},
      {"$ff", b({0xFF})},
      {"$aB", b({0xAB})},
      {"abc", b("abc")},
      {"", ByteBuffer{}},
      // ByteBuffer encode_key never leaves plain still stand for themselves.
      {std::string("\x01\xC3\xA9", 3), b({0x01, 0xC3, 0xA9})},
      {"$4", std::nullopt},
      {"$", std::nullopt},
      {"ab$", std::nullopt},
      {"$G0", std::nullopt},
      {"$0G", std::nullopt},
      {"x$4", std::nullopt},
      {"$ 1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_key(c.text), c.key) << c.text;
}

TEST(KeyEncoding, RandomKeysRoundTrip) {
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    ByteBuffer key(rng() % 40);
    for (auto& x : key) x = static_cast<uint8_t>(rng());
    std::string text = encode_key(key);
    EXPECT_TRUE(is_valid_utf8(text));
    EXPECT_EQ(decode_key(text), key);
  }
}

TEST(KeyEncoding, LikePrefixPatternTable) {
  struct Case {
    ByteBuffer prefix;
    std::string pattern;
  } cases[] = {
      {b("50%"), "50\\%"},         {b("a_b"), "a\\_b"}, {b("a\\b"), "a\\\\b"},
      {b({0x25, 0x00}), "\\%$00"}, {b({0x24}), "$24"},  {{}, ""},
      {b("abc"), "abc"},
  };
  for (const auto& c : cases) {
    std::string p = like_prefix_pattern(c.prefix);
    EXPECT_EQ(p, c.pattern);
    EXPECT_GE(p.capacity(), p.size() + 1) << "room for the final %";
  }
}

TEST(KeyEncoding, ControlValueParseTable) {
  struct Case {
    std::string text;
    std::optional<uint32_t> value;
  } cases[] = {
      {"3", 3},
      {"+7", 7},
      {"0", 0},
      {"007", 7},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"x", std::nullopt},
      {"-1", std::nullopt},
      {" 3", std::nullopt},
      {"3 ", std::nullopt},
      {"++3", std::nullopt},
      {"3a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_control_u32(c.text), c.value) << c.text;
}

TEST(KeyEncoding, Utf8Validation) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC3", false},
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xFF", false},
      {"\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << ::testing::PrintToString(c.text);
}

}  // namespace
}  // namespace lumerk::key_encoding_test
