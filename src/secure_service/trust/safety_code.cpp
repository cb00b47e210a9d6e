#include "src/secure_service/trust/safety_code.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

namespace messenger {

namespace {
constexpr std::string_view kSafetyCodeDomain = "Tarnwick Messenger Safety Code v1";
}

std::string compute_safety_code(const crypto::Key& a, const crypto::Key& b) {
  const bool a_first = !std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
  const crypto::Key& lower = a_first ? a : b;
  const crypto::Key& higher = a_first ? b : a;
  std::vector<uint8_t> input(kSafetyCodeDomain.begin(), kSafetyCodeDomain.end());
  input.push_back(0);
  input.insert(input.end(), lower.begin(), lower.end());
  input.insert(input.end(), higher.begin(), higher.end());
  const std::string hex = crypto::sha256_hex(input);
  std::string out;
  for (std::size_t group = 0; group < 10; ++group) {
    if (group > 0) out += '-';
    for (std::size_t i = 0; i < 4; ++i)
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[group * 4 + i])));
  }
  return out;
}

}  // namespace messenger
