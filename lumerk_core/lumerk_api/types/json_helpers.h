// One way for the whole network core to turn records into compact JSON and
// back. Decoding failures are ParseError values naming the input and the
// target type; an encoding failure is a broken invariant and raises a
// FatalFault.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "lumerk_core/lumerk_api/api_error.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace detail {

// The demangled full name of a type ("std::vector<int, std::allocator<int> >").
std::string json_type_name(const std::type_info& type);

[[noreturn]] void json_serialize_failed(std::string_view prefix, std::string_view writer_error,
                                        const std::string& value_debug);

// Decoded JSON may nest at most this deep. The records of the core nest a
// few levels; hostile input nested thousands of levels would otherwise
// exhaust the stack in the recursive copies and conversions of the decoded
// value.
inline constexpr std::size_t kMaxJsonDepth = 128;

// The decoder's error text when the text nests deeper than kMaxJsonDepth.
std::optional<std::string> json_depth_error(std::string_view text);

LumerkAPIError json_deserialize_error(std::string_view decoder_error, std::string_view text,
                                      const std::type_info& type);

template <class T>
std::string dump_json_or_fail(const T& value, std::string_view prefix) {
  std::string out;
  out.reserve(128);
  try {
    const nlohmann::json j = value;
    out += j.dump();
  } catch (const std::exception& e) {
    json_serialize_failed(prefix, e.what(), debug_text(value));
  }
  return out;
}

}  // namespace detail

// The compact JSON text of a value (no indentation, no blanks).
template <class T>
std::string serialize_json(const T& value) {
  return detail::dump_json_or_fail(value, "failed to serialize json value: ");
}

// The same JSON as UTF-8 bytes.
template <class T>
std::vector<uint8_t> serialize_json_bytes(const T& value) {
  const std::string text = detail::dump_json_or_fail(value, "failed to serialize json value to bytes: ");
  return std::vector<uint8_t>(text.begin(), text.end());
}

// The whole text decoded as a T (the type's own JSON form decides on
// unknown fields and mismatches), or a ParseError with the decoder's text.
template <class T>
APIResult<T> deserialize_json(std::string_view text) {
  if (auto too_deep = detail::json_depth_error(text))
    return err(detail::json_deserialize_error(*too_deep, text, typeid(T)));
  try {
    return nlohmann::json::parse(text.begin(), text.end()).template get<T>();
  } catch (const std::exception& e) {
    return err(detail::json_deserialize_error(e.what(), text, typeid(T)));
  }
}

}  // namespace lumerk
