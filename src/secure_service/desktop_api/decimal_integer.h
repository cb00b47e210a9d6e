// The one reader of signed 64-bit integers the page sends: decimal texts
// (parse_decimal_i64, text.h) and JSON numbers. Every integer argument of a local action, and later the
// members of id lists, goes through these two.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

#include "src/secure_service/formats/text.h"

namespace messenger {

// A JSON integer in the signed 64-bit range; a number written with a
// fraction or an exponent (5.0 included), an unsigned one above the range
// and every other type are none.
std::optional<int64_t> json_integer_i64(const nlohmann::json& value);

// A JSON integer as above, or a JSON string parse_decimal_i64 accepts.
std::optional<int64_t> json_integer_or_decimal_text(const nlohmann::json& value);

}  // namespace messenger
