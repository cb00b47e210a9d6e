// The messenger's cryptographic reference values ("messenger-crypto.json" of
// the shared vectors, from independent implementations) and the hex texts
// they are written in, for the tests that check against them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lumerk_tools/testing/test_support.h"

namespace messenger::test_vectors {

// The reference values; a failed check when the file is missing.
inline nlohmann::json messenger_crypto_vectors() {
  std::ifstream in(lumerk::testing::vectors_file("messenger-crypto.json"));
  EXPECT_TRUE(in) << "messenger-crypto.json not found";
  return in ? nlohmann::json::parse(in) : nlohmann::json::object();
}

// The bytes a text of hex digit pairs writes.
inline std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The N bytes a hex text writes; a failed check when it writes another
// number of bytes.
template <std::size_t N>
std::array<uint8_t, N> fixed_from_hex(const std::string& hex) {
  const std::vector<uint8_t> b = from_hex(hex);
  std::array<uint8_t, N> a{};
  EXPECT_EQ(b.size(), N);
  std::copy_n(b.begin(), std::min(N, b.size()), a.begin());
  return a;
}

}  // namespace messenger::test_vectors
