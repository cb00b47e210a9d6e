// JSON forms of the network size estimator as the routing table saves it
// (members in this order, compact):
//   NetworkEstimator {"histogram":[HistogramSlot],"cur_slot":<hour>|null}
//   HistogramSlot    {"bucket_counts":{"LMK0":[<u16>,...]},
//                     "pairwise_intersection_counts":{}}
// Both read as objects or arrays; "cur_slot" may be missing in the object
// form (no current slot); everything else is required. A histogram of fewer
// than 24 slots is filled up with empty ones; more are refused.
//
// Pairwise intersection counts are keyed by pairs of crypto kinds, which
// have no member-name form: with the one crypto kind the map is always
// empty. The reader refuses any member ("a tuple of size 2"); writing a
// non-empty map is a broken invariant (FatalFault).
#pragma once

#include <span>

#include "lumerk_core/crypto/guard.h"
#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/core_types/values/json_forms.h"
#include "lumerk_core/routing_table/network_estimator/network_estimator.h"

namespace lumerk {

void json_write(JsonWriter& w, const HistogramSlot& v);
JsonStatus json_read(const JsonValue& j, HistogramSlot& v);

template <>
struct JsonCodec<NetworkEstimator> {
  static JsonResult<NetworkEstimator> read(const JsonValue& j);
  static void write(JsonWriter& w, const NetworkEstimator& v);
};

ByteBuffer network_estimator_to_json(const NetworkEstimator& v);
// Exactly one estimator, then nothing but blanks.
APIResult<NetworkEstimator> network_estimator_from_json(std::span<const uint8_t> bytes);

}  // namespace lumerk
