// Typed reading and writing of the persisted JSON forms over the reader's
// tree (json_value.h) and the compact writer (json_writer.h).
//
// A type gets its JSON form from JsonCodec<T>: the standard types and the
// shared element forms are specialised here; any other type supplies the
// free functions `json_read(const JsonValue&, T&) -> JsonStatus` and
// `json_write(JsonWriter&, const T&)` beside it (found by argument-dependent
// lookup). Where one C++ type has several JSON forms (a u64 as a number or
// as timestamp text, bytes as numbers or as base64url), a form object from
// json_form:: says which one a field uses.
//
// Records: JsonRecordReader takes the object form (any member order,
// unknown members skipped, a repeated member refused) or the array form
// (values in field order); json_write_field writes members in the order
// called. Enumerations: json_read_variant and the json_write_*_variant
// helpers, externally tagged.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lumerk_core/core_types/typed_group.h"
#include "lumerk_core/core_types/typed_key_text.h"
#include "lumerk_core/core_types/values/dht_value_types.h"
#include "lumerk_core/core_types/values/json_value.h"
#include "lumerk_tools/json_writer.h"

// Returns the failure of a JsonStatus or JsonResult expression from the
// enclosing function.
#define LUMERK_JSON_TRY(expr)                                       \
  do {                                                              \
    if (auto lumerk_json_status_ = (expr); !lumerk_json_status_)    \
      return ::lumerk::err(std::move(lumerk_json_status_.error())); \
  } while (0)

namespace lumerk {

// --- failures -------------------------------------------------------------

// A failure at the end of `at`.
JsonError json_error(const JsonValue& at, std::string message);
// What a value is, as failures name it: `string "x"`, "integer `5`",
// "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
std::string json_found_text(const JsonValue& j);
// "invalid type: <found>, expected <expected>".
JsonError json_invalid_type(const JsonValue& at, std::string_view expected);
// "invalid length <n>, expected <expected>".
JsonError json_invalid_length(const JsonValue& at, std::size_t found, std::string_view expected);

// --- codecs of single types -----------------------------------------------

template <class T, class = void>
struct JsonCodec {
  static JsonResult<T> read(const JsonValue& j) {
    T v{};
    LUMERK_JSON_TRY(json_read(j, v));
    return v;
  }
  static void write(JsonWriter& w, const T& v) { json_write(w, v); }
};

template <class T>
JsonResult<T> json_read_as(const JsonValue& j) {
  return JsonCodec<T>::read(j);
}
template <class T>
void json_write_as(JsonWriter& w, const T& v) {
  JsonCodec<T>::write(w, v);
}

// A JSON number without sign, fraction or exponent within `max`;
// `name` is the width's name ("u32").
JsonResult<uint64_t> json_read_unsigned(const JsonValue& j, uint64_t max, std::string_view name);

template <class T>
struct JsonCodec<T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr std::string_view name() {
    if constexpr (sizeof(T) == 1)
      return "u8";
    else if constexpr (sizeof(T) == 2)
      return "u16";
    else if constexpr (sizeof(T) == 4)
      return "u32";
    else
      return "u64";
  }
  static JsonResult<T> read(const JsonValue& j) {
    auto v = json_read_unsigned(j, static_cast<T>(-1), name());
    if (!v) return err(std::move(v.error()));
    return static_cast<T>(*v);
  }
  static void write(JsonWriter& w, T v) { w.u64_value(v); }
};

template <>
struct JsonCodec<bool> {
  static JsonResult<bool> read(const JsonValue& j);
  static void write(JsonWriter& w, bool v) { w.bool_value(v); }
};

template <>
struct JsonCodec<std::string> {
  static JsonResult<std::string> read(const JsonValue& j);
  static void write(JsonWriter& w, const std::string& v) { w.string_value(v); }
};

// Written only: a text that the writer does not own.
template <>
struct JsonCodec<std::string_view> {
  static void write(JsonWriter& w, std::string_view v) { w.string_value(v); }
};

// Any JSON value, kept as read; written back as read.
template <>
struct JsonCodec<JsonValue> {
  static JsonResult<JsonValue> read(const JsonValue& j) { return j; }
  static void write(JsonWriter& w, const JsonValue& v);
};

// --- forms ------------------------------------------------------------------

namespace json_form {

// The type's own form (JsonCodec).
struct Plain {
  template <class T>
  JsonResult<T> read(const JsonValue& j) const {
    return json_read_as<T>(j);
  }
  template <class T>
  void write(JsonWriter& w, const T& v) const {
    json_write_as(w, v);
  }
};

// The value, or null for none.
template <class F = Plain>
struct Optional {
  F inner{};
  template <class O>
  JsonResult<O> read(const JsonValue& j) const {
    if (j.is_null()) return O();
    auto v = inner.template read<typename O::value_type>(j);
    if (!v) return err(std::move(v.error()));
    return O(std::move(*v));
  }
  template <class T>
  void write(JsonWriter& w, const std::optional<T>& v) const {
    if (v)
      inner.write(w, *v);
    else
      w.null_value();
  }
};

// A JSON array of elements in form F.
template <class F = Plain>
struct List {
  F inner{};
  template <class L>
  JsonResult<L> read(const JsonValue& j) const {
    if (!j.is_array()) return err(json_invalid_type(j, "a sequence"));
    L values;
    values.reserve(j.items().size());
    for (const auto& e : j.items()) {
      auto v = inner.template read<typename L::value_type>(e);
      if (!v) return err(std::move(v.error()));
      values.push_back(std::move(*v));
    }
    return values;
  }
  template <class T>
  void write(JsonWriter& w, const std::vector<T>& v) const {
    w.begin_array();
    for (const auto& e : v) inner.write(w, e);
    w.end_array();
  }
};

// A 64-bit quantity (timestamp, duration, byte count) as a JSON string of
// decimal digits, an optional leading "+" accepted on reading.
struct U64Text {
  template <class T = uint64_t>
  JsonResult<uint64_t> read(const JsonValue& j) const {
    static_assert(std::is_same_v<T, uint64_t>);
    return read_u64(j);
  }
  static JsonResult<uint64_t> read_u64(const JsonValue& j);
  void write(JsonWriter& w, uint64_t v) const;
};

// A byte string as a JSON array of numbers 0 to 255; a JSON string reads
// as its UTF-8 bytes.
struct ByteArray {
  template <class T = std::vector<uint8_t>>
  JsonResult<std::vector<uint8_t>> read(const JsonValue& j) const {
    static_assert(std::is_same_v<T, std::vector<uint8_t>>);
    return read_bytes(j);
  }
  static JsonResult<std::vector<uint8_t>> read_bytes(const JsonValue& j);
  void write(JsonWriter& w, std::span<const uint8_t> v) const;
};

// A byte string as unpadded base64url text.
struct Base64Url {
  template <class T = std::vector<uint8_t>>
  JsonResult<std::vector<uint8_t>> read(const JsonValue& j) const {
    static_assert(std::is_same_v<T, std::vector<uint8_t>>);
    return read_bytes(j);
  }
  static JsonResult<std::vector<uint8_t>> read_bytes(const JsonValue& j);
  void write(JsonWriter& w, std::span<const uint8_t> v) const;
};

}  // namespace json_form

template <class T>
struct JsonCodec<std::optional<T>> {
  static JsonResult<std::optional<T>> read(const JsonValue& j) {
    return json_form::Optional<>{}.read<std::optional<T>>(j);
  }
  static void write(JsonWriter& w, const std::optional<T>& v) { json_form::Optional<>{}.write(w, v); }
};

template <class T>
struct JsonCodec<std::vector<T>> {
  static JsonResult<std::vector<T>> read(const JsonValue& j) { return json_form::List<>{}.read<std::vector<T>>(j); }
  static void write(JsonWriter& w, const std::vector<T>& v) { json_form::List<>{}.write(w, v); }
};

// --- keys and the other element forms ---------------------------------------

// The member-name text of a map key, and the key read back from it.
template <class K>
struct JsonKeyText;

// The message of a key text's failure: the display text of the API error.
JsonError json_key_error(const JsonValue& at, const LumerkAPIError& e);

// A typed key as its text ("LMK0:" and base64url; key pairs and record keys
// with their further ":" parts). A text without a kind is of kind LMK0; an
// empty text is refused.
template <class Bare>
struct JsonCodec<Typed<Bare>> {
  static JsonResult<Typed<Bare>> read(const JsonValue& j) {
    if (!j.is_string()) return err(json_invalid_type(j, "a string"));
    return JsonKeyText<Typed<Bare>>::read(j, j.text());
  }
  static void write(JsonWriter& w, const Typed<Bare>& v) { w.string_value(detail::full_text(v)); }
};

// A bare key (its kind given by the enclosing form): base64url text only.
template <class Tag>
struct JsonCodec<BareBytes<Tag>> {
  static JsonResult<BareBytes<Tag>> read(const JsonValue& j) {
    if (!j.is_string()) return err(json_invalid_type(j, "a string"));
    auto r = bare_bytes_from_text<Tag>(j.text());
    if (!r) return err(json_key_error(j, r.error()));
    return std::move(*r);
  }
  static void write(JsonWriter& w, const BareBytes<Tag>& v) {
    if constexpr (BareBytes<Tag>::kSecret)
      w.string_value(v.secret_text());
    else
      w.string_value(v.to_string());
  }
};

// A four-character code: exactly four bytes.
template <>
struct JsonCodec<CryptoKind> {
  static JsonResult<CryptoKind> read(const JsonValue& j);
  static void write(JsonWriter& w, const CryptoKind& v) { w.string_value(v.to_string()); }
};

// A key group: an array of typed-key texts; a later key of a kind replaces
// the earlier one in its place, and the group is kept sorted by kind.
template <class T>
requires(!std::is_same_v<T, KeyPair>) struct JsonCodec<TypedGroup<T>> {
  static JsonResult<TypedGroup<T>> read(const JsonValue& j) {
    auto values = json_form::List<>{}.read<std::vector<T>>(j);
    if (!values) return err(std::move(values.error()));
    return TypedGroup<T>::typed_group_from_list(std::move(*values));
  }
  static void write(JsonWriter& w, const TypedGroup<T>& g) {
    w.begin_array();
    for (const auto& v : g.items) json_write_as(w, v);
    w.end_array();
  }
};

// [[first, last], ...]: ranges in any order, merged on reading; a range
// whose last is below its first is dropped. Written ascending and merged.
template <>
struct JsonCodec<ValueSubkeyRangeSet> {
  static JsonResult<ValueSubkeyRangeSet> read(const JsonValue& j);
  static void write(JsonWriter& w, const ValueSubkeyRangeSet& v);
};

// --- maps ---------------------------------------------------------------

template <>
struct JsonKeyText<std::string> {
  static const std::string& text(const std::string& k) { return k; }
  static JsonResult<std::string> read(const JsonValue&, std::string_view text) { return std::string(text); }
};

template <class Bare>
struct JsonKeyText<Typed<Bare>> {
  static std::string text(const Typed<Bare>& k) { return detail::full_text(k); }
  static JsonResult<Typed<Bare>> read(const JsonValue& at, std::string_view text) {
    // An empty key would be written as its kind and ":" alone, a text that
    // reads as a bare value and fails: refused, so what is read writes back
    // readable.
    if (text.empty()) return err(json_error(at, "invalid value: string \"\", expected a non-empty key"));
    auto r = typed_key_from_text<Typed<Bare>>(text);
    if (!r) return err(json_key_error(at, r.error()));
    return std::move(*r);
  }
};

template <>
struct JsonKeyText<CryptoKind> {
  static std::string text(const CryptoKind& k) { return k.to_string(); }
  static JsonResult<CryptoKind> read(const JsonValue& at, std::string_view text);
};

namespace json_form {

// A map keyed by texts (typed keys, crypto kinds, names): a JSON object.
// A repeated key replaces the earlier value in place.
template <class F = Plain>
struct TextKeyMap {
  F inner{};
  template <class M>
  JsonResult<M> read(const JsonValue& j) const {
    using K = typename M::key_type;
    using V = typename M::mapped_type;
    if (!j.is_object()) return err(json_invalid_type(j, "a map"));
    M map;
    for (const auto& member : j.items()) {
      auto key = JsonKeyText<K>::read(member, member.key());
      if (!key) return err(std::move(key.error()));
      auto value = inner.template read<V>(member);
      if (!value) return err(std::move(value.error()));
      map.insert_or_assign(std::move(*key), std::move(*value));
    }
    return map;
  }
  template <class M>
  void write(JsonWriter& w, const M& map) const {
    w.begin_object();
    for (const auto& [k, v] : map) {
      w.key(JsonKeyText<typename M::key_type>::text(k));
      inner.write(w, v);
    }
    w.end_object();
  }
};

// A map with any other key: a JSON array of [key, value] pairs, inserted in
// array order so that a later pair with an equal key wins.
template <class KF = Plain, class VF = Plain>
struct PairMap {
  KF key_form{};
  VF value_form{};
  template <class M>
  JsonResult<M> read(const JsonValue& j) const {
    using K = typename M::key_type;
    using V = typename M::mapped_type;
    if (!j.is_array()) return err(json_invalid_type(j, "a sequence"));
    M map;
    for (const auto& pair : j.items()) {
      if (!pair.is_array()) return err(json_invalid_type(pair, "a tuple of size 2"));
      if (pair.items().size() != 2) return err(json_invalid_length(pair, pair.items().size(), "a tuple of size 2"));
      auto key = key_form.template read<K>(pair.items()[0]);
      if (!key) return err(std::move(key.error()));
      auto value = value_form.template read<V>(pair.items()[1]);
      if (!value) return err(std::move(value.error()));
      map.insert_or_assign(std::move(*key), std::move(*value));
    }
    return map;
  }
  template <class M>
  void write(JsonWriter& w, const M& map) const {
    w.begin_array();
    for (const auto& [k, v] : map) {
      w.begin_array();
      key_form.write(w, k);
      value_form.write(w, v);
      w.end_array();
    }
    w.end_array();
  }
};

}  // namespace json_form

// Sorted and hash maps whose key has a text form are JSON objects.
template <class M>
concept JsonTextKeyMap = requires(const M& m) {
  typename M::mapped_type;
  {JsonKeyText<typename M::key_type>::text(m.begin()->first)};
}
&&(std::is_same_v<M, std::map<typename M::key_type, typename M::mapped_type, typename M::key_compare,
                              typename M::allocator_type>> ||
   std::is_same_v<M, std::unordered_map<typename M::key_type, typename M::mapped_type, typename M::hasher,
                                        typename M::key_equal, typename M::allocator_type>>);

template <class M>
struct JsonCodec<M, std::enable_if_t<JsonTextKeyMap<M>>> {
  static JsonResult<M> read(const JsonValue& j) { return json_form::TextKeyMap<>{}.read<M>(j); }
  static void write(JsonWriter& w, const M& v) { json_form::TextKeyMap<>{}.write(w, v); }
};

// --- records ----------------------------------------------------------------

// One record read from its object form or its array form. Type name and
// field names must outlive the reader.
class JsonRecordReader {
 public:
  // Fails for anything but an object or array ("invalid type: ..., expected
  // struct T"), for an array longer than the record ("invalid length") and
  // for a field named twice ("duplicate field `x`").
  static JsonResult<JsonRecordReader> open(const JsonValue& j, std::string_view type_name,
                                           std::span<const std::string_view> fields);

  // A field that must be there: "missing field `x`", or in the array form
  // "invalid length n, expected struct T with N elements".
  template <class T, class F = json_form::Plain>
  JsonResult<T> get(std::size_t index, F form = {}) const {
    const JsonValue* v = find(index);
    if (!v) return err(absent(index));
    return form.template read<T>(*v);
  }
  template <class T, class F = json_form::Plain>
  JsonStatus required(std::size_t index, T& out, F form = {}) const {
    auto v = get<T>(index, form);
    if (!v) return err(std::move(v.error()));
    out = std::move(*v);
    return {};
  }

  // An optional field: missing or null in the object form is none; the
  // array form must hold it (as null for none).
  template <class T, class F = json_form::Plain>
  JsonStatus optional(std::size_t index, std::optional<T>& out, F form = {}) const {
    const JsonValue* v = find(index);
    if (!v) {
      if (array_) return err(absent(index));
      out.reset();
      return {};
    }
    auto r = json_form::Optional<F>{form}.template read<std::optional<T>>(*v);
    if (!r) return err(std::move(r.error()));
    out = std::move(*r);
    return {};
  }

  // A field with a default: left as it is when missing (in the array form
  // when the array stops before it).
  template <class T, class F = json_form::Plain>
  JsonStatus defaulted(std::size_t index, T& out, F form = {}) const {
    const JsonValue* v = find(index);
    if (!v) return {};
    auto r = form.template read<T>(*v);
    if (!r) return err(std::move(r.error()));
    out = std::move(*r);
    return {};
  }

  // The field's value, or null when it is not there.
  const JsonValue* find(std::size_t index) const { return index < slots_.size() ? slots_[index] : nullptr; }
  std::string length_text() const;

 private:
  JsonRecordReader(const JsonValue& j, std::string_view type_name, std::span<const std::string_view> fields)
      : j_(&j), type_name_(type_name), fields_(fields), array_(j.is_array()) {}
  JsonError absent(std::size_t index) const;

  const JsonValue* j_;
  std::string_view type_name_;
  std::span<const std::string_view> fields_;
  bool array_;
  std::vector<const JsonValue*> slots_;
};

template <class T, class F = json_form::Plain>
void json_write_field(JsonWriter& w, std::string_view name, const T& value, F form = {}) {
  w.key(name);
  form.write(w, value);
}

// --- enumerations -----------------------------------------------------------

enum class JsonVariantShape : uint8_t { Unit, Newtype, Struct };

struct JsonVariantSpec {
  std::string_view name;
  JsonVariantShape shape = JsonVariantShape::Unit;
};

struct JsonVariantRead {
  std::size_t index = 0;
  // The variant's data; null for a unit variant.
  const JsonValue* data = nullptr;
};

// "`A`", "`A` or `B`", "one of `A`, `B`, `C`".
std::string json_expected_variants(std::span<const std::string_view> names);

// An externally tagged enumeration: a unit variant as its name (or as
// {"Name": null}), a variant with data as {"Name": data}. Names are matched
// exactly; an unknown one fails with "unknown variant `x`, expected ...".
JsonResult<JsonVariantRead> json_read_variant(const JsonValue& j, std::span<const JsonVariantSpec> variants);
// The same for an enumeration of unit variants only.
JsonResult<std::size_t> json_read_unit_variant(const JsonValue& j, std::span<const std::string_view> names);

inline void json_write_unit_variant(JsonWriter& w, std::string_view name) { w.string_value(name); }
template <class T, class F = json_form::Plain>
void json_write_data_variant(JsonWriter& w, std::string_view name, const T& data, F form = {}) {
  w.begin_object();
  w.key(name);
  form.write(w, data);
  w.end_object();
}

}  // namespace lumerk
