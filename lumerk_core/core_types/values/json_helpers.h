// One way for the whole network core to turn values into compact JSON and
// back (the forms themselves: json_forms.h). Decoding failures are
// ParseError values naming the input and the target type; an encoding
// failure is a broken invariant and raises a FatalFault.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/core_types/values/json_forms.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace detail {

// The demangled full name of a type ("std::vector<int, std::allocator<int> >").
std::string json_type_name(const std::type_info& type);

[[noreturn]] void json_serialize_failed(std::string_view prefix, std::string_view writer_error,
                                        const std::string& value_debug);

LumerkAPIError json_deserialize_error(std::string_view reader_error, std::string_view text, const std::type_info& type);
LumerkAPIError json_bytes_deserialize_error(std::string_view reader_error, std::span<const uint8_t> bytes,
                                            const std::type_info& type);

template <class T>
std::string dump_json_or_fail(const T& value, std::string_view prefix) {
  JsonWriter w(128);
  json_write_as(w, value);
  if (w.error()) json_serialize_failed(prefix, *w.error(), debug_text(value));
  return std::move(w).text();
}

}  // namespace detail

// The JSON text of a value in its form, or the writer's fault (a string
// that is not UTF-8).
template <class T>
Result<std::string, std::string> write_json_text(const T& value) {
  JsonWriter w(128);
  json_write_as(w, value);
  if (w.error()) return err(*w.error());
  return std::move(w).text();
}

// Exactly one value of T in its form, then nothing but blanks; the failure
// is the reader's text with its line and column.
template <class T, class F = json_form::Plain>
Result<T, std::string> read_json_text(std::string_view text, F form = {}) {
  auto tree = parse_json_value(text);
  if (!tree) return err(json_error_text(tree.error(), text));
  auto value = form.template read<T>(*tree);
  if (!value) return err(json_error_text(value.error(), text));
  return std::move(*value);
}

template <class T>
Result<T, std::string> read_json_bytes(std::span<const uint8_t> bytes) {
  return read_json_text<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The compact JSON text of a value (no blanks, record members in field
// order).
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

// The whole text read as a T, or a ParseError with the reader's text.
template <class T>
APIResult<T> deserialize_json(std::string_view text) {
  auto r = read_json_text<T>(text);
  if (!r) return err(detail::json_deserialize_error(r.error(), text, typeid(T)));
  return std::move(*r);
}

// The same from bytes; the error's value lists the input bytes.
template <class T>
APIResult<T> deserialize_json_bytes(std::span<const uint8_t> bytes) {
  auto r = read_json_bytes<T>(bytes);
  if (!r) return err(detail::json_bytes_deserialize_error(r.error(), bytes, typeid(T)));
  return std::move(*r);
}

}  // namespace lumerk
