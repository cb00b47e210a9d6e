#include "lumerk_core/core_types/values/json_helpers.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "lumerk_tools/log.h"

namespace lumerk::detail {

std::string json_type_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

void json_serialize_failed(std::string_view prefix, std::string_view writer_error, const std::string& value_debug) {
  std::string message(prefix);
  message += writer_error;
  message += "\nval=";
  message += value_debug;
  log::error("lumerk_core::lumerk_api::json", message);
  raise_fatal(std::move(message));
}

LumerkAPIError json_deserialize_error(std::string_view reader_error, std::string_view text,
                                      const std::type_info& type) {
  std::string value = "deserialize_json:\n---\n";
  value += text;
  value += "\n---\n to type ";
  value += json_type_name(type);
  return LumerkAPIError::parse_error(reader_error, value);
}

LumerkAPIError json_bytes_deserialize_error(std::string_view reader_error, std::span<const uint8_t> bytes,
                                            const std::type_info& type) {
  std::string value = "deserialize_json_bytes:\n---\n[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) value += ", ";
    value += std::to_string(bytes[i]);
  }
  value += "]\n---\n to type ";
  value += json_type_name(type);
  return LumerkAPIError::parse_error(reader_error, value);
}

}  // namespace lumerk::detail
