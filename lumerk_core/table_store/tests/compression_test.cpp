// The size-prefixed LZ4 form: round trips, the form of empty input, and the
// limits and faults a stored value can carry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lz4.h>

#include <random>

#include "lumerk_core/table_store/compression.h"

namespace lumerk::compression_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::vector<uint8_t> random_bytes_of(std::size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

std::vector<uint8_t> with_prefix(uint32_t n, std::vector<uint8_t> block) {
  std::vector<uint8_t> out = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                              static_cast<uint8_t>(n >> 24)};
  out.insert(out.end(), block.begin(), block.end());
  return out;
}

TEST(CompressSized, EmptyInputIsFiveBytes) {
  EXPECT_EQ(compress_sized({}), (std::vector<uint8_t>{0, 0, 0, 0, 0}));
  EXPECT_EQ(decompress_sized(compress_sized({}), 0).value(), std::vector<uint8_t>());
}

TEST(CompressSized, RoundTripsAndDecodesWithAStandardDecoder) {
  const std::vector<std::vector<uint8_t>> inputs = {
      {0x42}, std::vector<uint8_t>(100000, 'a'), random_bytes_of(5000, 1), random_bytes_of(70000, 2)};
  for (const auto& input : inputs) {
    const auto packed = compress_sized(input);
    const uint32_t n = uint32_t{packed[0]} | uint32_t{packed[1]} << 8 | uint32_t{packed[2]} << 16 |
                       uint32_t{packed[3]} << 24;
    EXPECT_EQ(n, input.size());
    std::vector<uint8_t> plain(input.size());
    const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(packed.data() + 4),
                                        reinterpret_cast<char*>(plain.data()), static_cast<int>(packed.size() - 4),
                                        static_cast<int>(plain.size()));
    EXPECT_EQ(got, static_cast<int>(input.size()));
    EXPECT_EQ(plain, input);
    EXPECT_EQ(decompress_sized(packed, input.size()).value(), input);
  }
}

TEST(DecompressSized, LimitsAndFaults) {
  const auto ten = compress_sized(std::vector<uint8_t>(10, 'x'));
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    uint64_t limit;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"prefix equal to the limit", ten, 10, ""},
      {"prefix one above the limit", ten, 9, "Generic: decompression exceeded maximum size: 10 > 9"},
      {"no bytes", {}, 10, "Generic: failed to get uncompressed size: expected another byte, found none"},
      {"three bytes", {1, 0, 0}, 10, "Generic: failed to get uncompressed size: expected another byte, found none"},
      {"prefix without a block", {0, 0, 0, 0}, 10, "Generic: failed to decompress: "},
      {"garbage block", with_prefix(10, {0xff, 0xff, 0xff}), 10, "Generic: failed to decompress: "},
      {"block longer than its prefix", with_prefix(5, {ten.begin() + 4, ten.end()}), 100,
       "Generic: failed to decompress: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = decompress_sized(c.data, c.limit);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().to_string(), StartsWith(c.error));
  }
}

TEST(DecompressSized, ShortBlockGivesTheShorterResult) {
  const auto four = compress_sized(std::vector<uint8_t>{1, 2, 3, 4});
  const auto claimed = with_prefix(100, {four.begin() + 4, four.end()});
  EXPECT_EQ(decompress_sized(claimed, 100).value(), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(DecompressSized, ErrorsShowNoDataAndNoTrace) {
  // A malformed block of printable text: none of it may reach the message.
  const std::string secret = "secret-token-secret-token";
  auto r = decompress_sized(with_prefix(30, std::vector<uint8_t>(secret.begin(), secret.end())), 100);
  ASSERT_FALSE(r.has_value());
  const std::string text = r.error().to_string();
  EXPECT_THAT(text, HasSubstr(":data_len=25"));
  EXPECT_THAT(text, Not(HasSubstr("secret")));
  EXPECT_THAT(text, Not(HasSubstr("data=")));
  EXPECT_THAT(text, Not(HasSubstr("backtrace")));
  EXPECT_THAT(text, Not(HasSubstr("\n")));
}

}  // namespace
}  // namespace lumerk::compression_test
