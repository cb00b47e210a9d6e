#include "lumerk_core/routing_table/routing_domains/public_internet/persisted_state.h"

#include <array>

#include "lumerk_core/core_types/values/json_helpers.h"

namespace lumerk {

namespace {

constexpr std::array<std::string_view, 1> kLowWaterMarkFields = {"per_crypto_kind"};
constexpr std::array<std::string_view, 1> kPersistedStateFields = {"low_water_mark"};

}  // namespace

void json_write(JsonWriter& w, const LowWaterMark& v) {
  w.begin_object();
  json_write_field(w, kLowWaterMarkFields[0], v.per_crypto_kind);
  w.end_object();
}

JsonStatus json_read(const JsonValue& j, LowWaterMark& v) {
  auto r = JsonRecordReader::open(j, "LowWaterMark", kLowWaterMarkFields);
  if (!r) return err(std::move(r.error()));
  LowWaterMark out;
  LUMERK_JSON_TRY(r->required(0, out.per_crypto_kind));
  v = std::move(out);
  return {};
}

void json_write(JsonWriter& w, const PublicInternetPersistedState& v) {
  w.begin_object();
  json_write_field(w, kPersistedStateFields[0], v.low_water_mark);
  w.end_object();
}

JsonStatus json_read(const JsonValue& j, PublicInternetPersistedState& v) {
  auto r = JsonRecordReader::open(j, "PublicInternetPersistedState", kPersistedStateFields);
  if (!r) return err(std::move(r.error()));
  PublicInternetPersistedState out;
  LUMERK_JSON_TRY(r->required(0, out.low_water_mark));
  v = std::move(out);
  return {};
}

}  // namespace lumerk
