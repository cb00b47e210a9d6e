// The parts every lumerk-test-node reply is made of.
#pragma once

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumerk::test_node {

inline nlohmann::json ok_reply(std::string_view command) {
  return nlohmann::json{{"command", command}, {"ok", true}};
}

inline nlohmann::json error_reply(std::string_view command, std::string error) {
  return nlohmann::json{{"command", command}, {"ok", false}, {"error", std::move(error)}};
}

inline std::string hex_of(const std::vector<uint8_t>& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace lumerk::test_node
