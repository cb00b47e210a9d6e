#include "credential_store/secrets_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumerk::secrets_file_test {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kOneEntry = {0xA1, 0x83, 0x63, 0x61, 0x70, 0x70, 0x63, 0x73, 0x76, 0x63, 0x61, 0x6B, 0x61, 0x76};

TEST(SecretsFile, GoldenBytes) {
  SecretMap map{{EntryIdentity{"app", "svc", "k"}, "v"}};
  EXPECT_EQ(encode_secrets_file(map), kOneEntry);
  auto decoded = decode_secrets_file(kOneEntry);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(*decoded, map);

  EXPECT_EQ(encode_secrets_file({}), Bytes{0xA0});
  auto empty = decode_secrets_file({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(SecretsFile, ShortestHeadsAndStableOrder) {
  SecretMap map;
  for (int i = 0; i < 30; ++i)
    map[{"app", "svc", "key" + std::to_string(i)}] = std::string(static_cast<std::size_t>(i) * 20, 'x');
  map[{"app", "svc", "long"}] = std::string(70000, 'y');
  const Bytes bytes = encode_secrets_file(map);
  // 31 entries: one-byte count after 0xB8; the 70000-byte text: 0x7A and four bytes.
  EXPECT_EQ(bytes[0], 0xB8);
  EXPECT_EQ(bytes[1], 31);
  const Bytes long_head = {0x7A, 0x00, 0x01, 0x11, 0x70};
  EXPECT_NE(std::search(bytes.begin(), bytes.end(), long_head.begin(), long_head.end()), bytes.end());
  auto decoded = decode_secrets_file(bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(*decoded, map);
  // Entries are sorted, so equal maps give equal files.
  SecretMap copy(decoded->begin(), decoded->end());
  EXPECT_EQ(encode_secrets_file(copy), bytes);
}

TEST(SecretsFile, ReadsOtherValidEncodings) {
  const SecretMap expected{{EntryIdentity{"app", "svc", "k"}, "v"}};
  const Bytes encodings[] = {
      // Indefinite-length map, array and chunked text.
      {0xBF, 0x9F, 0x63, 'a', 'p', 'p', 0x63, 's', 'v', 'c', 0x61, 'k', 0xFF, 0x7F, 0x61, 'v', 0x60, 0xFF, 0xFF},
      // Lengths in longer heads than needed.
      {0xB8, 0x01, 0x98, 0x03, 0x78, 0x03, 'a', 'p', 'p', 0x79, 0x00, 0x03, 's', 'v', 'c', 0x7A,
       0x00, 0x00, 0x00, 0x01, 'k',  0x7B, 0,   0,   0,   0,    0,    0,    0,   1,   'v'},
  };
  for (const auto& e : encodings) {
    auto decoded = decode_secrets_file(e);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, expected);
  }
}

TEST(SecretsFile, RejectsMalformedFiles) {
  struct Case {
    Bytes bytes;
    std::string message;
  };
  const Case cases[] = {
      {{0x00}, "expected a map at offset 0"},
      {{0xA1}, "unexpected end of data at offset 1, expected an entry identity array"},
      {{0xA1, 0x82, 0x61, 'a', 0x61, 'b', 0x61, 'v'}, "entry identity at offset 1 has 2 items, expected 3"},
      {{0xA1, 0x9F, 0x61, 'a', 0x61, 'b', 0xFF, 0x61, 'v'}, "entry identity at offset 1 has fewer than 3 items"},
      {{0xA1, 0x9F, 0x60, 0x60, 0x60, 0x60, 0xFF, 0x60}, "entry identity at offset 1 has more than 3 items"},
      {{0xA1, 0x83, 0x60, 0x60, 0x41, 'k', 0x60}, "expected a text string at offset 4"},
      {{0xA1, 0x83, 0x60, 0x60, 0x60, 0x01}, "expected a text string at offset 5"},
      {{0xA1, 0x83, 0x60, 0x60, 0x60, 0x65, 'a'}, "text of 5 bytes at offset 6 runs past the end"},
      {{0xA1, 0x83, 0x60, 0x60, 0x60, 0x7B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       "text of 18446744073709551615 bytes at offset 14 runs past the end"},
      {{0xA1, 0x83, 0x60, 0x60, 0x60, 0x7C}, "malformed head at offset 5"},
      {{0xA1, 0x83, 0x60, 0x60, 0x60, 0x62, 0xC3, 0x28},
       "text string at offset 5 is not UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {{0xA1, 0x83, 0x60, 0x60, 0x60, 0x7F, 0x7F, 0xFF, 0xFF}, "unexpected indefinite length at offset 6"},
      {{0xA2, 0x83, 0x60, 0x60, 0x60, 0x60, 0x83, 0x60, 0x60, 0x60, 0x60}, "duplicate entry at offset 6"},
      {{0xA0, 0x00}, "trailing data at offset 1"},
      {{0xBF, 0x83, 0x60, 0x60, 0x60, 0x60}, "unexpected end of data at offset 6, expected an entry identity array"},
      {{0xBB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       "unexpected end of data at offset 9, expected an entry identity array"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_secrets_file(c.bytes);
    ASSERT_FALSE(decoded.has_value()) << c.message;
    EXPECT_EQ(decoded.error(), c.message);
  }
}

}  // namespace
}  // namespace lumerk::secrets_file_test
