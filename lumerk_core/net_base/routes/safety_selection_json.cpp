#include "lumerk_core/net_base/routes/safety_selection_json.h"

#include <array>

namespace lumerk {

namespace {

constexpr std::array<Stability, 2> kSafetyStabilities = {Stability::LowLatency, Stability::Reliable};
constexpr std::array<Sequencing, 3> kSafetySequencings = {Sequencing::PreferUnordered, Sequencing::PreferOrdered,
                                                          Sequencing::EnsureOrdered};
constexpr std::array<std::string_view, 4> kSafetySpecFields = {"preferred_route", "hop_count", "stability",
                                                               "sequencing"};
constexpr std::array<JsonVariantSpec, 2> kSafetySelectionVariants = {
    JsonVariantSpec{"Unsafe", JsonVariantShape::Newtype}, JsonVariantSpec{"Safe", JsonVariantShape::Newtype}};

// One of the unit enumerations, by the names of `values` in value order.
template <class E, std::size_t N>
JsonStatus read_safety_enum(const JsonValue& j, const std::array<E, N>& values, E& out) {
  std::array<std::string_view, N> names;
  for (std::size_t i = 0; i < N; ++i) names[i] = to_string(values[i]);
  auto index = json_read_unit_variant(j, names);
  if (!index) return err(std::move(index.error()));
  out = values[*index];
  return {};
}

}  // namespace

void json_write(JsonWriter& w, Stability v) { json_write_unit_variant(w, to_string(v)); }
JsonStatus json_read(const JsonValue& j, Stability& v) { return read_safety_enum(j, kSafetyStabilities, v); }
void json_write(JsonWriter& w, Sequencing v) { json_write_unit_variant(w, to_string(v)); }
JsonStatus json_read(const JsonValue& j, Sequencing& v) { return read_safety_enum(j, kSafetySequencings, v); }
void json_write(JsonWriter& w, SequenceOrdering v) { json_write_unit_variant(w, to_string(v)); }
JsonStatus json_read(const JsonValue& j, SequenceOrdering& v) { return read_safety_enum(j, kSequenceOrderings, v); }
void json_write(JsonWriter& w, Direction v) { json_write_unit_variant(w, to_string(v)); }
JsonStatus json_read(const JsonValue& j, Direction& v) { return read_safety_enum(j, kDirections, v); }

void json_write(JsonWriter& w, const SafetySpec& v) {
  w.begin_object();
  json_write_field(w, "preferred_route", v.preferred_route);
  json_write_field(w, "hop_count", v.hop_count);
  json_write_field(w, "stability", v.stability);
  json_write_field(w, "sequencing", v.sequencing);
  w.end_object();
}

JsonStatus json_read(const JsonValue& j, SafetySpec& v) {
  auto r = JsonRecordReader::open(j, "SafetySpec", kSafetySpecFields);
  if (!r) return err(std::move(r.error()));
  // Every member has a default, in the array form too.
  SafetySpec out;
  LUMERK_JSON_TRY(r->defaulted(0, out.preferred_route));
  LUMERK_JSON_TRY(r->defaulted(1, out.hop_count));
  LUMERK_JSON_TRY(r->defaulted(2, out.stability));
  LUMERK_JSON_TRY(r->defaulted(3, out.sequencing));
  v = std::move(out);
  return {};
}

JsonResult<SafetySelection> JsonCodec<SafetySelection>::read(const JsonValue& j) {
  // A bare "Unsafe" or "Safe" fails as a variant given without its value.
  auto variant = json_read_variant(j, kSafetySelectionVariants);
  if (!variant) return err(std::move(variant.error()));
  if (variant->index == 0) {
    auto sequencing = json_read_as<Sequencing>(*variant->data);
    if (!sequencing) return err(std::move(sequencing.error()));
    return SafetySelection::unsafe(*sequencing);
  }
  auto spec = json_read_as<SafetySpec>(*variant->data);
  if (!spec) return err(std::move(spec.error()));
  return SafetySelection::safe(std::move(*spec));
}

void JsonCodec<SafetySelection>::write(JsonWriter& w, const SafetySelection& v) {
  if (const SafetySpec* spec = v.safety_spec())
    json_write_data_variant(w, "Safe", *spec);
  else
    json_write_data_variant(w, "Unsafe", v.sequencing());
}

}  // namespace lumerk
