// How many routing-table entries of a routing domain offer which
// capabilities: every entry, those with the connectivity capabilities,
// those with the distance-metric capability. A plain value; its JSON form
// (the low-water mark of the public-internet domain keeps one per crypto
// kind) is {"any_capabilities":N,"connectivity_capabilities":N,
// "distance_metric_capabilities":N}, each count a plain JSON number.
#pragma once

#include <cstdint>

#include "lumerk_core/lumerk_api/types/json_forms.h"

namespace lumerk {

struct CapabilityCounts {
  uint64_t any_capabilities = 0;
  uint64_t connectivity_capabilities = 0;
  uint64_t distance_metric_capabilities = 0;

  friend bool operator==(const CapabilityCounts&, const CapabilityCounts&) = default;
};

void json_write(JsonWriter& w, const CapabilityCounts& c);
JsonStatus json_read(const JsonValue& j, CapabilityCounts& c);

}  // namespace lumerk
