// JSON forms of the safety selection and of the small route enumerations,
// as the record store, the storage manager and the route store persist them
// (compact, members in this order):
//   Stability        "LowLatency" | "Reliable"
//   Sequencing       "PreferUnordered" | "PreferOrdered" | "EnsureOrdered"
//   SequenceOrdering "Unordered" | "Ordered"
//   Direction        "Inbound" | "Outbound"
//   SafetySpec       {"preferred_route":RouteId|null,"hop_count":2,
//                     "stability":Stability,"sequencing":Sequencing}
//   SafetySelection  {"Unsafe":Sequencing} | {"Safe":SafetySpec}
//
// The enumerations also read as {"Name":null}; names match exactly. A
// SafetySpec reads as an object (any member order, unknown members
// skipped, a repeated member refused) or as the array of its values, which
// may stop after any element; whatever is missing takes the usual choice:
// no preferred route, hop count 0, Reliable, PreferOrdered. A safety
// selection reads only as the one-member object: the bare texts "Unsafe"
// and "Safe" are refused, both variants carry a value.
#pragma once

#include "lumerk_core/core_types/values/json_forms.h"
#include "lumerk_core/net_base/types/dial_info_filter.h"
#include "lumerk_core/net_base/routes/direction.h"
#include "lumerk_core/net_base/routes/safety_selection.h"

namespace lumerk {

void json_write(JsonWriter& w, Stability v);
JsonStatus json_read(const JsonValue& j, Stability& v);
void json_write(JsonWriter& w, Sequencing v);
JsonStatus json_read(const JsonValue& j, Sequencing& v);
void json_write(JsonWriter& w, SequenceOrdering v);
JsonStatus json_read(const JsonValue& j, SequenceOrdering& v);
void json_write(JsonWriter& w, Direction v);
JsonStatus json_read(const JsonValue& j, Direction& v);
void json_write(JsonWriter& w, const SafetySpec& v);
JsonStatus json_read(const JsonValue& j, SafetySpec& v);

// SafetySelection has no default value, so it has its own codec.
template <>
struct JsonCodec<SafetySelection> {
  static JsonResult<SafetySelection> read(const JsonValue& j);
  static void write(JsonWriter& w, const SafetySelection& v);
};

}  // namespace lumerk
