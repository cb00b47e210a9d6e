#include "lumerk_core/lumerk_api/types/json_helpers.h"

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

std::optional<std::string> json_depth_error(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth)
        return "nesting depth exceeds " + std::to_string(kMaxJsonDepth) + " at byte " + std::to_string(i);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

LumerkAPIError json_deserialize_error(std::string_view decoder_error, std::string_view text,
                                      const std::type_info& type) {
  std::string value = "deserialize_json:\n---\n";
  value += text;
  value += "\n---\n to type ";
  value += json_type_name(type);
  return LumerkAPIError::parse_error(decoder_error, value);
}

}  // namespace lumerk::detail
