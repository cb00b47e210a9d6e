#include "credential_store/escape.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace lumerk::escape_test {
namespace {

std::string utf8(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

struct Case {
  std::string in;
  std::string out;
};

TEST(EscapeText, FormsAndRoundTrip) {
  using namespace std::string_literals;
  const Case cases[] = {
      // {text, escaped}
      {"", ""},
      {"abc", "abc"},
      {"a b", "'a b'"},
      {"$HOME", "'$HOME'"},
      {"AAECAwQFBgc!", "'AAECAwQFBgc!'"},
      {"it's", "\"it's\""},
      {"a\tb", "\"a\\tb\""},
      {"a\\b", "\"a\\\\b\""},
      {utf8(0xA0), "\"\\u{a0}\""},
      {utf8(0xE9), utf8(0xE9)},
      {"%+,-./:=@]^_{}09azAZ", "%+,-./:=@]^_{}09azAZ"},
      {"a\"b", "'a\"b'"},
      {"a`b", "'a`b'"},
      // Once double quotes are forced, every special character is written
      // in its double-quoted form.
      {"'$`\" \a\b\n\v\f\r\x1b", "\"'\\$\\`\\\" \\a\\b\\n\\v\\f\\r\\e\""},
      {"\0x"s, "\"\\u{0}x\""},
      {"\\" + utf8(0xAD) + utf8(0x2028) + utf8(0xE000) + utf8(0x10FFFD),
       "\"\\\\\\u{ad}\\u{2028}\\u{e000}\\u{10fffd}\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_text(c.in), c.out) << c.in;
    auto back = unescape_text(c.out);
    ASSERT_TRUE(back.has_value()) << c.out << ": " << back.error().to_string();
    EXPECT_EQ(*back, c.in);
  }
}

TEST(UnescapeText, ReadsEveryForm) {
  const Case cases[] = {
      // {escaped, text}
      {"'a b'", "a b"},
      {"a\\b", "a\\b"},
      {"\"\\u{1F600}\"", utf8(0x1F600)},
      {"\"\\u{000041}\"", "A"},
      {"'abc", "abc"},
      {"\"ab\\", "ab"},
      {"\"\\u{4", ""},
      {"a'b c'\"d\\te\"f", "ab cd\tef"},
      {"\"\\E\\ \\'\"", "\x1b '"},
  };
  for (const auto& c : cases) {
    auto r = unescape_text(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

TEST(UnescapeText, Errors) {
  const Case cases[] = {
      // {escaped, Generic error text}
      {"\"\\u{}\"", "empty unicode escape"},
      {"\"\\u{1234567}\"", "overlong unicode escape"},
      {"\"\\u{d800}\"", "invalid unicode character: d800"},
      {"\"\\u{110000}\"", "invalid unicode character: 110000"},
      {"\"\\q\"", "invalid escape character: q"},
      {"\"\\u(\"", "expected unicode escape brace: ("},
      {"\"\\u{12g}\"", "invalid character in unicode escape: g"},
      {"\"\\u{" + utf8(0xE9) + "}\"", "invalid character in unicode escape: " + utf8(0xE9)},
      {"a\xff", "invalid utf-8 at index 1"},
  };
  for (const auto& c : cases) {
    auto r = unescape_text(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().kind(), KeyringError::Kind::Generic);
    EXPECT_EQ(r.error().text(), c.out) << c.in;
    EXPECT_EQ(r.error().to_string(), "Keyring generic error: " + c.out);
  }
}

TEST(EscapeText, RandomTextsRoundTrip) {
  std::mt19937_64 rng(20261215);
  // Mostly the characters that matter to the quoting, then anything.
  const std::u32string interesting = U" !\"#$&()*;<>?[`|~'\\\t\n\a\x1b"
                                     U"\u00a0\u00ad\u2028\ue000\U0010fffd"
                                     U"ab";
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const int len = static_cast<int>(rng() % 12);
    for (int i = 0; i < len; ++i) {
      char32_t cp;
      if (rng() % 2 == 0) {
        cp = interesting[rng() % interesting.size()];
      } else {
        do cp = static_cast<char32_t>(rng() % 0x110000);
        while (cp >= 0xD800 && cp <= 0xDFFF);
      }
      text += utf8(cp);
    }
    const std::string escaped = escape_text(text);
    auto back = unescape_text(escaped);
    ASSERT_TRUE(back.has_value()) << escaped << ": " << back.error().to_string();
    ASSERT_EQ(*back, text) << escaped;
    // Tabs and line breaks never appear raw in an escaped text.
    ASSERT_EQ(escaped.find_first_of("\t\n\r"), std::string::npos) << escaped;
  }
}

TEST(EscapeText, CategoryTable) {
  for (char32_t c : {U'\0', U'\x1f', U'\x7f', U'\x85', U'\u00a0', U'\u00ad', U'\u061c', U'\u200b', U'\u2029', U'\u3000',
                     U'\ufeff', U'\ue000', U'\uf8ff', U'\U000f0000', U'\U0010fffd', U'\U000e0001'})
    EXPECT_TRUE(is_escaped_category(c)) << static_cast<uint32_t>(c);
  for (char32_t c : {U'!', U'a', U'~', U'\u00e9', U'\u0300', U'\u4e00', U'\ufffd', U'\U0001f600', U'\U0010ffff'})
    EXPECT_FALSE(is_escaped_category(c)) << static_cast<uint32_t>(c);
}

}  // namespace
}  // namespace lumerk::escape_test
