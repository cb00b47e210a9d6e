#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "lumerk_tools/testing/test_support.h"
#include "src/secure_service/formats/base64.h"

namespace messenger {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, StandardRoundTripsAndIsStrict) {
  // RFC 4648's own examples, then every length up to three blocks.
  const std::vector<std::pair<std::string, std::string>> known = {{"", ""},
                                                                  {"f", "Zg=="},
                                                                  {"fo", "Zm8="},
                                                                  {"foo", "Zm9v"},
                                                                  {"foob", "Zm9vYg=="},
                                                                  {"fooba", "Zm9vYmE="},
                                                                  {"foobar", "Zm9vYmFy"},
                                                                  {"\xFB\xFF\xBF", "+/+/"}};
  for (const auto& [plain, text] : known) {
    EXPECT_EQ(encode_base64(bytes_of(plain)), text);
    auto back = decode_base64(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, bytes_of(plain)) << text;
  }
  std::vector<uint8_t> data;
  for (int n = 0; n < 12; ++n) {
    auto back = decode_base64(encode_base64(data));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, data);
    data.push_back(static_cast<uint8_t>(0xF0 + n));
  }

  const std::vector<std::string> refused = {
      "Zg",          // padding missing
      "Zg=",         // padding short
      "Zm8",         // padding missing
      "Zg===",       // padding extra
      "Zm9v====",    // a block of padding
      "Zm8==",       // one "=" too many
      "====",        // padding alone
      "Zg=a",        // padding inside
      "Zm9v Yg==",   // inner space
      "Zm9v\nYg==",  // inner line feed
      " Zm9v",       // leading space
      "Zm9v ",       // trailing space
      "Zh==",        // spare bits set
      "Zm9=",        // spare bits set
      "-_-_",        // the url alphabet
      "Zm9v_g==",    // the url alphabet
      "Zm9v*g==",    // outside both alphabets
  };
  for (const auto& text : refused) EXPECT_FALSE(decode_base64(text)) << text;
}

// Past the first block of sixteen symbols too: the padded form is the url
// form with its two last symbols swapped, and a url symbol anywhere is
// refused at its own position.
TEST(Base64, LongTextsSwapBothSymbolsAtEveryPosition) {
  std::vector<uint8_t> data;
  for (int n = 0; n < 64; ++n) {
    std::string url = encode_base64url(data);
    for (char& c : url) c = c == '-' ? '+' : (c == '_' ? '/' : c);
    url.append((4 - url.size() % 4) % 4, '=');
    const std::string text = encode_base64(data);
    EXPECT_EQ(text, url) << n;
    auto back = decode_base64(text);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, data) << n;
    // Every third byte all ones: both swapped symbols turn up in each block.
    data.push_back(n % 3 == 0 ? uint8_t{0xFF} : static_cast<uint8_t>(0xF8 + n % 7));
  }
  const std::string text = encode_base64(data);
  ASSERT_GE(text.size(), 80u);
  for (std::size_t at = 0; at < text.size() - 4; ++at) {
    for (char url_symbol : {'-', '_'}) {
      std::string bad = text;
      bad[at] = url_symbol;
      auto decoded = decode_base64(bad);
      ASSERT_FALSE(decoded) << at;
      EXPECT_EQ(decoded.error().kind, lumerk::Base64DecodeErrorKind::InvalidSymbol) << at;
      EXPECT_EQ(decoded.error().position, at);
    }
  }
}

TEST(Base64, UrlFormRoundTripsAndIsStrict) {
  const std::vector<uint8_t> sample = {0xFB, 0xFF, 0xBF, 0x01};
  EXPECT_EQ(encode_base64url(sample), "-_-_AQ");
  auto back = decode_base64url("-_-_AQ");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sample);
  const std::vector<std::string> refused = {
      "-_-_AQ==",  // padding
      "-_-_AQ=",   // padding
      "-_-_A",     // impossible length
      "-_ -_AQ",   // inner space
      "-_-_AQ\n",  // trailing line feed
      "-_-_AR",    // spare bits set
      "+/+/AQ",    // the standard alphabet
  };
  for (const auto& text : refused) EXPECT_FALSE(decode_base64url(text)) << text;
}

TEST(Base64, SecurePublicKey) {
  std::ifstream in(lumerk::testing::vectors_file("messenger-crypto.json"));
  ASSERT_TRUE(in);
  const auto vectors = nlohmann::json::parse(in);
  const auto& alice = vectors.at("identity_keys").at(0);
  const std::string text = alice.at("public_base64");
  const std::string hex = alice.at("public_hex");
  std::vector<uint8_t> expected;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    expected.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));

  for (const std::string& wrapped :
       {text, " " + text + "\t\n", "\xE3\x80\x80" + text + "\xE3\x80\x80", "\xC2\xA0" + text + "\xE2\x80\xA8"}) {
    auto key = parse_secure_public_key(wrapped);
    ASSERT_TRUE(key) << wrapped;
    EXPECT_EQ(*key, expected);
  }
  EXPECT_EQ(encode_base64(expected), text);

  const std::vector<uint8_t> short_key(31, 7);
  EXPECT_EQ(parse_secure_public_key(encode_base64(short_key)).error(), "Secure public key must be exactly 32 bytes.");
  EXPECT_EQ(parse_secure_public_key(encode_base64(std::vector<uint8_t>(33, 7))).error(),
            "Secure public key must be exactly 32 bytes.");
  EXPECT_EQ(parse_secure_public_key("").error(), "Secure public key must be exactly 32 bytes.");
  for (const std::string& bad : {text.substr(0, 43), text.substr(0, 20) + " " + text.substr(20), std::string("!!!!")})
    EXPECT_EQ(parse_secure_public_key(bad).error(), "Secure public key is invalid.") << bad;
}

}  // namespace
}  // namespace messenger
