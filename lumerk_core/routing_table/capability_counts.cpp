#include "lumerk_core/routing_table/capability_counts.h"

#include <array>
#include <string_view>

namespace lumerk {

namespace {
constexpr std::array<std::string_view, 3> kFields = {"any_capabilities", "connectivity_capabilities",
                                                     "distance_metric_capabilities"};
}  // namespace

void json_write(JsonWriter& w, const CapabilityCounts& c) {
  w.begin_object();
  json_write_field(w, kFields[0], c.any_capabilities);
  json_write_field(w, kFields[1], c.connectivity_capabilities);
  json_write_field(w, kFields[2], c.distance_metric_capabilities);
  w.end_object();
}

JsonStatus json_read(const JsonValue& j, CapabilityCounts& c) {
  auto r = JsonRecordReader::open(j, "CapabilityCounts", kFields);
  if (!r) return err(std::move(r.error()));
  CapabilityCounts out;
  LUMERK_JSON_TRY(r->required(0, out.any_capabilities));
  LUMERK_JSON_TRY(r->required(1, out.connectivity_capabilities));
  LUMERK_JSON_TRY(r->required(2, out.distance_metric_capabilities));
  c = out;
  return {};
}

}  // namespace lumerk
