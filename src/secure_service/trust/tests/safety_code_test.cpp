// The safety code against the shared reference values, in both argument
// orders.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "lumerk_tools/testing/test_support.h"
#include "src/secure_service/trust/safety_code.h"

namespace messenger {
namespace {

crypto::Key key_of_hex(const std::string& hex) {
  crypto::Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return k;
}

TEST(SafetyCode, ReferenceValuesInEitherOrder) {
  std::ifstream in(lumerk::testing::vectors_file("messenger-crypto.json"));
  ASSERT_TRUE(in);
  const auto v = nlohmann::json::parse(in);
  ASSERT_FALSE(v["safety_codes"].empty());
  for (const auto& row : v["safety_codes"]) {
    const crypto::Key a = key_of_hex(row["a_hex"]), b = key_of_hex(row["b_hex"]);
    const std::string code = row["code"];
    EXPECT_EQ(compute_safety_code(a, b), code) << row["a_hex"];
    EXPECT_EQ(compute_safety_code(b, a), code) << row["a_hex"];
  }
}

TEST(SafetyCode, EqualKeysAndOneDifferingByte) {
  crypto::Key a{};
  a.fill(0x42);
  crypto::Key b = a;
  const std::string same = compute_safety_code(a, b);
  EXPECT_EQ(same.size(), 49u);
  b[31] ^= 1;
  EXPECT_NE(compute_safety_code(a, b), same);
  EXPECT_EQ(compute_safety_code(a, b), compute_safety_code(b, a));
}

}  // namespace
}  // namespace messenger
