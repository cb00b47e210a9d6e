// What the public internet domain keeps across restarts: its low-water mark,
// stored as compact JSON under "public_internet_persisted_state" in column 0
// of the routing table's own table, and written in the same transaction as
// the table's entries. The form: {"low_water_mark":{"per_crypto_kind":
// {"LMK0":{"any_capabilities":N,"connectivity_capabilities":N,
// "distance_metric_capabilities":N}}}}, kinds in their byte order; on read
// a kind named twice keeps the later counts.
#pragma once

#include <cstdint>
#include <string_view>

#include "lumerk_core/core_types/values/json_forms.h"
#include "lumerk_core/routing_table/routing_domains/entry_summary.h"

namespace lumerk {

inline constexpr uint32_t kPublicInternetPersistedStateColumn = 0;
inline constexpr std::string_view kPublicInternetPersistedStateKey = "public_internet_persisted_state";

struct PublicInternetPersistedState {
  LowWaterMark low_water_mark;

  friend bool operator==(const PublicInternetPersistedState&, const PublicInternetPersistedState&) = default;
};

void json_write(JsonWriter& w, const LowWaterMark& v);
JsonStatus json_read(const JsonValue& j, LowWaterMark& v);
void json_write(JsonWriter& w, const PublicInternetPersistedState& v);
JsonStatus json_read(const JsonValue& j, PublicInternetPersistedState& v);

}  // namespace lumerk
