#include "lumerk_core/core_types/values/json_forms.h"

#include "lumerk_core/typed_keys/base64url.h"

namespace lumerk {

JsonError json_error(const JsonValue& at, std::string message) {
  return JsonError{std::move(message), at.end_offset()};
}

std::string json_found_text(const JsonValue& j) {
  switch (j.kind()) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Boolean: return j.boolean() ? "boolean `true`" : "boolean `false`";
    case JsonValue::Kind::String: return "string \"" + j.text() + "\"";
    case JsonValue::Kind::Array: return "sequence";
    case JsonValue::Kind::Object: return "map";
    case JsonValue::Kind::Number:
      // Integers beyond 64 bits are numbers the reader cannot hold whole.
      if (j.is_integer() && (j.is_u64() || j.text()[0] == '-')) return "integer `" + j.text() + "`";
      return "floating point `" + j.text() + "`";
  }
  return "value";
}

JsonError json_invalid_type(const JsonValue& at, std::string_view expected) {
  return json_error(at, "invalid type: " + json_found_text(at) + ", expected " + std::string(expected));
}

JsonError json_invalid_length(const JsonValue& at, std::size_t found, std::string_view expected) {
  return json_error(at, "invalid length " + std::to_string(found) + ", expected " + std::string(expected));
}

JsonResult<uint64_t> json_read_unsigned(const JsonValue& j, uint64_t max, std::string_view name) {
  if (!j.is_number()) return err(json_invalid_type(j, name));
  if (j.is_u64()) {
    if (j.u64() > max)
      return err(json_error(j, "invalid value: integer `" + j.text() + "`, expected " + std::string(name)));
    return j.u64();
  }
  if (j.is_integer() && j.text()[0] == '-')
    return err(json_error(j, "invalid value: integer `" + j.text() + "`, expected " + std::string(name)));
  return err(json_invalid_type(j, name));
}

JsonResult<bool> JsonCodec<bool>::read(const JsonValue& j) {
  if (!j.is_boolean()) return err(json_invalid_type(j, "a boolean"));
  return j.boolean();
}

JsonResult<std::string> JsonCodec<std::string>::read(const JsonValue& j) {
  if (!j.is_string()) return err(json_invalid_type(j, "a string"));
  return j.text();
}

void JsonCodec<JsonValue>::write(JsonWriter& w, const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null: w.null_value(); return;
    case JsonValue::Kind::Boolean: w.bool_value(v.boolean()); return;
    case JsonValue::Kind::Number: w.number_literal(v.text()); return;
    case JsonValue::Kind::String: w.string_value(v.text()); return;
    case JsonValue::Kind::Array:
      w.begin_array();
      for (const auto& e : v.items()) write(w, e);
      w.end_array();
      return;
    case JsonValue::Kind::Object:
      w.begin_object();
      for (const auto& m : v.items()) {
        w.key(m.key());
        write(w, m);
      }
      w.end_object();
      return;
  }
}

namespace json_form {

JsonResult<uint64_t> U64Text::read_u64(const JsonValue& j) {
  if (!j.is_string()) return err(json_invalid_type(j, "a string"));
  std::string_view text = j.text();
  if (text.empty()) return err(json_error(j, "cannot parse integer from empty string"));
  if (text.size() > 1 && text[0] == '+') text.remove_prefix(1);
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return err(json_error(j, "invalid digit found in string"));
  }
  for (const char c : text) {
    const auto d = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) return err(json_error(j, "number too large to fit in target type"));
    value = value * 10 + d;
  }
  return value;
}

void U64Text::write(JsonWriter& w, uint64_t v) const { w.string_value(std::to_string(v)); }

JsonResult<std::vector<uint8_t>> ByteArray::read_bytes(const JsonValue& j) {
  if (j.is_string()) return std::vector<uint8_t>(j.text().begin(), j.text().end());
  if (!j.is_array()) return err(json_invalid_type(j, "a sequence"));
  std::vector<uint8_t> out;
  out.reserve(j.items().size());
  for (const auto& e : j.items()) {
    auto b = json_read_unsigned(e, 255, "u8");
    if (!b) return err(std::move(b.error()));
    out.push_back(static_cast<uint8_t>(*b));
  }
  return out;
}

void ByteArray::write(JsonWriter& w, std::span<const uint8_t> v) const {
  w.begin_array();
  for (const uint8_t b : v) w.u64_value(b);
  w.end_array();
}

JsonResult<std::vector<uint8_t>> Base64Url::read_bytes(const JsonValue& j) {
  if (!j.is_string()) return err(json_invalid_type(j, "a string"));
  auto r = decode_base64url(j.text());
  if (!r) return err(json_key_error(j, r.error()));
  return std::move(*r);
}

void Base64Url::write(JsonWriter& w, std::span<const uint8_t> v) const { w.string_value(display_base64url(v)); }

}  // namespace json_form

JsonError json_key_error(const JsonValue& at, const LumerkAPIError& e) { return json_error(at, e.to_string()); }

JsonResult<CryptoKind> JsonCodec<CryptoKind>::read(const JsonValue& j) {
  if (!j.is_string()) return err(json_invalid_type(j, "a string"));
  return JsonKeyText<CryptoKind>::read(j, j.text());
}

JsonResult<CryptoKind> JsonKeyText<CryptoKind>::read(const JsonValue& at, std::string_view text) {
  auto r = crypto_kind_from_text(text);
  if (!r) return err(json_key_error(at, r.error()));
  return *r;
}

JsonResult<ValueSubkeyRangeSet> JsonCodec<ValueSubkeyRangeSet>::read(const JsonValue& j) {
  if (!j.is_array()) return err(json_invalid_type(j, "a sequence"));
  ValueSubkeyRangeSet set;
  for (const auto& range : j.items()) {
    if (!range.is_array()) return err(json_invalid_type(range, "a tuple of size 2"));
    if (range.items().size() != 2) return err(json_invalid_length(range, range.items().size(), "a tuple of size 2"));
    auto first = json_read_as<uint32_t>(range.items()[0]);
    if (!first) return err(std::move(first.error()));
    auto last = json_read_as<uint32_t>(range.items()[1]);
    if (!last) return err(std::move(last.error()));
    set.insert(*first, *last);
  }
  return set;
}

void JsonCodec<ValueSubkeyRangeSet>::write(JsonWriter& w, const ValueSubkeyRangeSet& v) {
  w.begin_array();
  for (const auto& [first, last] : v.ranges()) {
    w.begin_array();
    w.u64_value(first);
    w.u64_value(last);
    w.end_array();
  }
  w.end_array();
}

JsonResult<JsonRecordReader> JsonRecordReader::open(const JsonValue& j, std::string_view type_name,
                                                    std::span<const std::string_view> fields) {
  JsonRecordReader r(j, type_name, fields);
  if (j.is_array()) {
    if (j.items().size() > fields.size()) return err(json_invalid_length(j, j.items().size(), r.length_text()));
    r.slots_.reserve(j.items().size());
    for (const auto& e : j.items()) r.slots_.push_back(&e);
    return r;
  }
  if (!j.is_object()) return err(json_invalid_type(j, "struct " + std::string(type_name)));
  r.slots_.assign(fields.size(), nullptr);
  for (const auto& member : j.items()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (member.key() != fields[i]) continue;
      if (r.slots_[i]) return err(json_error(member, "duplicate field `" + member.key() + "`"));
      r.slots_[i] = &member;
      break;
    }
  }
  return r;
}

std::string JsonRecordReader::length_text() const {
  return "struct " + std::string(type_name_) + " with " + std::to_string(fields_.size()) +
         (fields_.size() == 1 ? " element" : " elements");
}

JsonError JsonRecordReader::absent(std::size_t index) const {
  if (array_) return json_invalid_length(*j_, j_->items().size(), length_text());
  return json_error(*j_, "missing field `" + std::string(fields_[index]) + "`");
}

std::string json_expected_variants(std::span<const std::string_view> names) {
  if (names.empty()) return "no variants";
  std::string out = names.size() > 2 ? "one of " : "";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += names.size() == 2 ? " or " : ", ";
    out += "`";
    out += names[i];
    out += "`";
  }
  return out;
}

namespace {
JsonError unknown_variant(const JsonValue& at, std::string_view name, std::span<const JsonVariantSpec> variants) {
  std::vector<std::string_view> names;
  names.reserve(variants.size());
  for (const auto& v : variants) names.push_back(v.name);
  return json_error(at, "unknown variant `" + std::string(name) + "`, expected " + json_expected_variants(names));
}
}  // namespace

JsonResult<JsonVariantRead> json_read_variant(const JsonValue& j, std::span<const JsonVariantSpec> variants) {
  const std::string* name = nullptr;
  const JsonValue* data = nullptr;
  if (j.is_string()) {
    name = &j.text();
  } else if (j.is_object()) {
    if (j.items().size() != 1) return err(json_error(j, "invalid value: map, expected map with a single key"));
    name = &j.items()[0].key();
    data = &j.items()[0];
  } else {
    return err(json_invalid_type(j, "string or map"));
  }
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i].name != *name) continue;
    switch (variants[i].shape) {
      case JsonVariantShape::Unit:
        if (data && !data->is_null()) return err(json_invalid_type(*data, "unit variant"));
        return JsonVariantRead{i, nullptr};
      case JsonVariantShape::Newtype:
        if (!data) return err(json_error(j, "invalid type: unit variant, expected newtype variant"));
        return JsonVariantRead{i, data};
      case JsonVariantShape::Struct:
        if (!data) return err(json_error(j, "invalid type: unit variant, expected struct variant"));
        return JsonVariantRead{i, data};
    }
  }
  return err(unknown_variant(data ? *data : j, *name, variants));
}

JsonResult<std::size_t> json_read_unit_variant(const JsonValue& j, std::span<const std::string_view> names) {
  std::vector<JsonVariantSpec> specs;
  specs.reserve(names.size());
  for (const auto n : names) specs.push_back({n, JsonVariantShape::Unit});
  auto r = json_read_variant(j, specs);
  if (!r) return err(std::move(r.error()));
  return r->index;
}

}  // namespace lumerk
