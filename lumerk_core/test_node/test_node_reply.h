// The parts every lumerk-test-node reply is made of.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumerk::test_node {

inline nlohmann::json ok_reply(std::string_view command) { return nlohmann::json{{"command", command}, {"ok", true}}; }

inline nlohmann::json error_reply(std::string_view command, std::string error) {
  return nlohmann::json{{"command", command}, {"ok", false}, {"error", std::move(error)}};
}

// Lowercase hexadecimal, two digits a byte. (A value of some KiB in a
// reply: a formatted text a byte took a quarter of a millisecond of the
// reply's time.)
inline std::string hex_of(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace lumerk::test_node
