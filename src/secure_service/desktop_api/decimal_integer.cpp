#include "src/secure_service/desktop_api/decimal_integer.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace messenger {

std::optional<int64_t> json_integer_i64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

std::optional<int64_t> json_integer_or_decimal_text(const nlohmann::json& value) {
  if (value.is_string()) return parse_decimal_i64(value.get_ref<const std::string&>());
  return json_integer_i64(value);
}

}  // namespace messenger
