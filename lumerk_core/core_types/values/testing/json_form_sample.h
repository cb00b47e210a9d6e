// Records of tests and fuzz targets that use every shared element form:
// unsigned integers of each width, booleans, texts, timestamp text, both
// byte-string forms, typed keys, key pairs, record keys, key groups,
// four-character codes, maps keyed by text and as arrays of pairs, range
// sets, optional and defaulted fields and the three shapes of variants.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lumerk_core/core_types/values/json_forms.h"

namespace lumerk::testing {

enum class Stability : uint8_t { LowLatency, Reliable };
enum class Sequencing : uint8_t { PreferUnordered, PreferOrdered, EnsureOrdered };
inline constexpr std::array<std::string_view, 2> kStabilityNames = {"LowLatency", "Reliable"};
inline constexpr std::array<std::string_view, 3> kSequencingNames = {"PreferUnordered", "PreferOrdered",
                                                                     "EnsureOrdered"};

template <class E, std::size_t N>
JsonStatus read_sample_enum(const JsonValue& j, const std::array<std::string_view, N>& names, E& out) {
  auto i = json_read_unit_variant(j, names);
  if (!i) return err(std::move(i.error()));
  out = static_cast<E>(*i);
  return {};
}
inline JsonStatus json_read(const JsonValue& j, Stability& s) { return read_sample_enum(j, kStabilityNames, s); }
inline void json_write(JsonWriter& w, Stability s) { json_write_unit_variant(w, kStabilityNames[static_cast<int>(s)]); }
inline JsonStatus json_read(const JsonValue& j, Sequencing& s) { return read_sample_enum(j, kSequencingNames, s); }
inline void json_write(JsonWriter& w, Sequencing s) {
  json_write_unit_variant(w, kSequencingNames[static_cast<int>(s)]);
}

// A record whose fields all have defaults.
struct SampleSpec {
  std::optional<RouteId> preferred_route;
  uint64_t hop_count = 0;
  Stability stability = Stability::Reliable;
  Sequencing sequencing = Sequencing::PreferOrdered;
  friend bool operator==(const SampleSpec&, const SampleSpec&) = default;
};
inline constexpr std::array<std::string_view, 4> kSampleSpecFields = {"preferred_route", "hop_count", "stability",
                                                                      "sequencing"};
inline void json_write(JsonWriter& w, const SampleSpec& s) {
  w.begin_object();
  json_write_field(w, "preferred_route", s.preferred_route);
  json_write_field(w, "hop_count", s.hop_count);
  json_write_field(w, "stability", s.stability);
  json_write_field(w, "sequencing", s.sequencing);
  w.end_object();
}
inline JsonStatus json_read(const JsonValue& j, SampleSpec& s) {
  auto r = JsonRecordReader::open(j, "SampleSpec", kSampleSpecFields);
  if (!r) return err(std::move(r.error()));
  SampleSpec out;
  LUMERK_JSON_TRY(r->defaulted(0, out.preferred_route));
  LUMERK_JSON_TRY(r->defaulted(1, out.hop_count));
  LUMERK_JSON_TRY(r->defaulted(2, out.stability));
  LUMERK_JSON_TRY(r->defaulted(3, out.sequencing));
  s = std::move(out);
  return {};
}

// {"Unsafe": Sequencing} (newtype), {"Safe": SampleSpec} (struct), "None"
// (unit).
struct SampleSelection {
  std::variant<std::monostate, Sequencing, SampleSpec> v;
  friend bool operator==(const SampleSelection&, const SampleSelection&) = default;
};
inline constexpr std::array<JsonVariantSpec, 3> kSampleSelectionVariants = {
    JsonVariantSpec{"None", JsonVariantShape::Unit}, JsonVariantSpec{"Unsafe", JsonVariantShape::Newtype},
    JsonVariantSpec{"Safe", JsonVariantShape::Struct}};
inline void json_write(JsonWriter& w, const SampleSelection& s) {
  if (std::holds_alternative<std::monostate>(s.v))
    json_write_unit_variant(w, "None");
  else if (const auto* q = std::get_if<Sequencing>(&s.v))
    json_write_data_variant(w, "Unsafe", *q);
  else
    json_write_data_variant(w, "Safe", std::get<SampleSpec>(s.v));
}
inline JsonStatus json_read(const JsonValue& j, SampleSelection& s) {
  auto r = json_read_variant(j, kSampleSelectionVariants);
  if (!r) return err(std::move(r.error()));
  if (r->index == 0) {
    s.v = std::monostate{};
  } else if (r->index == 1) {
    auto q = json_read_as<Sequencing>(*r->data);
    if (!q) return err(std::move(q.error()));
    s.v = *q;
  } else {
    auto spec = json_read_as<SampleSpec>(*r->data);
    if (!spec) return err(std::move(spec.error()));
    s.v = std::move(*spec);
  }
  return {};
}

// The record of the reading-rule tests: required, optional and defaulted
// fields, with the defaulted one before the last required one.
struct Fixture {
  uint32_t count = 0;
  uint64_t stamp = 0;           // timestamp text
  std::optional<NodeId> node;   // optional
  std::vector<uint8_t> data;    // number array
  ValueSubkeyRangeSet subkeys;  // defaulted: empty
  bool flag = false;
  friend bool operator==(const Fixture&, const Fixture&) = default;
};
inline constexpr std::array<std::string_view, 6> kFixtureFields = {"count", "stamp", "node", "data", "subkeys", "flag"};
inline void json_write(JsonWriter& w, const Fixture& f) {
  w.begin_object();
  json_write_field(w, "count", f.count);
  json_write_field(w, "stamp", f.stamp, json_form::U64Text{});
  json_write_field(w, "node", f.node);
  json_write_field(w, "data", f.data, json_form::ByteArray{});
  json_write_field(w, "subkeys", f.subkeys);
  json_write_field(w, "flag", f.flag);
  w.end_object();
}
inline JsonStatus json_read(const JsonValue& j, Fixture& f) {
  auto r = JsonRecordReader::open(j, "Fixture", kFixtureFields);
  if (!r) return err(std::move(r.error()));
  Fixture out;
  LUMERK_JSON_TRY(r->required(0, out.count));
  LUMERK_JSON_TRY(r->required(1, out.stamp, json_form::U64Text{}));
  LUMERK_JSON_TRY(r->optional(2, out.node));
  LUMERK_JSON_TRY(r->required(3, out.data, json_form::ByteArray{}));
  LUMERK_JSON_TRY(r->defaulted(4, out.subkeys));
  LUMERK_JSON_TRY(r->required(5, out.flag));
  f = std::move(out);
  return {};
}

// Every element form in one record.
struct AllForms {
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  bool flag = false;
  std::string text;
  uint64_t stamp = 0;
  std::vector<uint8_t> number_bytes;
  std::vector<uint8_t> base64_bytes;
  std::optional<NodeId> node;
  std::optional<KeyPair> key_pair;
  std::optional<RecordKey> record_key;
  std::optional<BarePublicKey> bare_key;
  NodeIdGroup group;
  std::optional<CryptoKind> kind;
  std::map<std::string, uint32_t> names;
  std::map<PublicKey, std::vector<uint64_t>> by_key;
  std::map<uint32_t, std::string> pairs;
  ValueSubkeyRangeSet subkeys;
  SampleSelection selection;
  std::vector<Fixture> fixtures;
  friend bool operator==(const AllForms&, const AllForms&) = default;
};
inline constexpr std::array<std::string_view, 21> kAllFormsFields = {
    "u8",           "u16",          "u32",    "u64",      "flag",       "text",      "stamp",
    "number_bytes", "base64_bytes", "node",   "key_pair", "record_key", "bare_key",  "group",
    "kind",         "names",        "by_key", "pairs",    "subkeys",    "selection", "fixtures"};
using TimestampList = json_form::List<json_form::U64Text>;
inline void json_write(JsonWriter& w, const AllForms& a) {
  w.begin_object();
  json_write_field(w, "u8", a.u8);
  json_write_field(w, "u16", a.u16);
  json_write_field(w, "u32", a.u32);
  json_write_field(w, "u64", a.u64);
  json_write_field(w, "flag", a.flag);
  json_write_field(w, "text", a.text);
  json_write_field(w, "stamp", a.stamp, json_form::U64Text{});
  json_write_field(w, "number_bytes", a.number_bytes, json_form::ByteArray{});
  json_write_field(w, "base64_bytes", a.base64_bytes, json_form::Base64Url{});
  json_write_field(w, "node", a.node);
  json_write_field(w, "key_pair", a.key_pair);
  json_write_field(w, "record_key", a.record_key);
  json_write_field(w, "bare_key", a.bare_key);
  json_write_field(w, "group", a.group);
  json_write_field(w, "kind", a.kind);
  json_write_field(w, "names", a.names);
  json_write_field(w, "by_key", a.by_key, json_form::TextKeyMap<TimestampList>{});
  json_write_field(w, "pairs", a.pairs, json_form::PairMap<>{});
  json_write_field(w, "subkeys", a.subkeys);
  json_write_field(w, "selection", a.selection);
  json_write_field(w, "fixtures", a.fixtures);
  w.end_object();
}
inline JsonStatus json_read(const JsonValue& j, AllForms& a) {
  auto r = JsonRecordReader::open(j, "AllForms", kAllFormsFields);
  if (!r) return err(std::move(r.error()));
  AllForms out;
  LUMERK_JSON_TRY(r->required(0, out.u8));
  LUMERK_JSON_TRY(r->required(1, out.u16));
  LUMERK_JSON_TRY(r->required(2, out.u32));
  LUMERK_JSON_TRY(r->required(3, out.u64));
  LUMERK_JSON_TRY(r->required(4, out.flag));
  LUMERK_JSON_TRY(r->required(5, out.text));
  LUMERK_JSON_TRY(r->required(6, out.stamp, json_form::U64Text{}));
  LUMERK_JSON_TRY(r->required(7, out.number_bytes, json_form::ByteArray{}));
  LUMERK_JSON_TRY(r->required(8, out.base64_bytes, json_form::Base64Url{}));
  LUMERK_JSON_TRY(r->optional(9, out.node));
  LUMERK_JSON_TRY(r->optional(10, out.key_pair));
  LUMERK_JSON_TRY(r->optional(11, out.record_key));
  LUMERK_JSON_TRY(r->optional(12, out.bare_key));
  LUMERK_JSON_TRY(r->defaulted(13, out.group));
  LUMERK_JSON_TRY(r->optional(14, out.kind));
  LUMERK_JSON_TRY(r->defaulted(15, out.names));
  LUMERK_JSON_TRY(r->defaulted(16, out.by_key, json_form::TextKeyMap<TimestampList>{}));
  LUMERK_JSON_TRY(r->defaulted(17, out.pairs, json_form::PairMap<>{}));
  LUMERK_JSON_TRY(r->defaulted(18, out.subkeys));
  LUMERK_JSON_TRY(r->defaulted(19, out.selection));
  LUMERK_JSON_TRY(r->defaulted(20, out.fixtures));
  a = std::move(out);
  return {};
}

}  // namespace lumerk::testing
