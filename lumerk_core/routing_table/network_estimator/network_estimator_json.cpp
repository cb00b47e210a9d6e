#include "lumerk_core/routing_table/network_estimator/network_estimator_json.h"

#include <array>
#include <string>

#include "lumerk_core/core_types/values/json_helpers.h"
#include "lumerk_core/routing_table/buckets/bucket_entry_json.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

constexpr std::array<std::string_view, 2> kSlotFields = {"bucket_counts", "pairwise_intersection_counts"};
constexpr std::array<std::string_view, 2> kEstimatorFields = {"histogram", "cur_slot"};

}  // namespace

void json_write(JsonWriter& w, const HistogramSlot& v) {
  if (!v.pairwise_intersection_counts.empty())
    detail::json_serialize_failed("failed to serialize json value to bytes: ", "key must be a string",
                                  "HistogramSlot with pairwise intersection counts");
  w.begin_object();
  json_write_field(w, "bucket_counts", v.bucket_counts);
  w.key("pairwise_intersection_counts");
  w.begin_object();
  w.end_object();
  w.end_object();
}

JsonStatus json_read(const JsonValue& j, HistogramSlot& v) {
  auto r = JsonRecordReader::open(j, "HistogramSlot", kSlotFields);
  if (!r) return err(std::move(r.error()));
  HistogramSlot out;
  LUMERK_JSON_TRY(r->required(0, out.bucket_counts));
  const JsonValue* pairwise = r->find(1);
  if (!pairwise) return err(r->get<JsonValue>(1).error());
  if (!pairwise->is_object()) return err(json_invalid_type(*pairwise, "a map"));
  if (!pairwise->items().empty()) {
    const JsonValue& member = pairwise->items().front();
    return err(json_error(member, "invalid type: string \"" + member.key() + "\", expected a tuple of size 2"));
  }
  v = std::move(out);
  return {};
}

JsonResult<NetworkEstimator> JsonCodec<NetworkEstimator>::read(const JsonValue& j) {
  auto r = JsonRecordReader::open(j, "NetworkEstimator", kEstimatorFields);
  if (!r) return err(std::move(r.error()));
  const JsonValue* histogram = r->find(0);
  if (!histogram) return err(r->get<JsonValue>(0).error());
  if (!histogram->is_array()) return err(json_invalid_type(*histogram, "a sequence"));
  if (histogram->items().size() > NetworkEstimator::kSlots)
    return err(json_invalid_length(*histogram, histogram->items().size(),
                                   "at most " + std::to_string(NetworkEstimator::kSlots) + " histogram slots"));
  NetworkEstimator out;
  for (std::size_t i = 0; i < histogram->items().size(); ++i)
    LUMERK_JSON_TRY(json_read(histogram->items()[i], out.histogram[i]));
  LUMERK_JSON_TRY(r->optional(1, out.cur_slot));
  return out;
}

void JsonCodec<NetworkEstimator>::write(JsonWriter& w, const NetworkEstimator& v) {
  w.begin_object();
  w.key("histogram");
  w.begin_array();
  for (const auto& slot : v.histogram) json_write(w, slot);
  w.end_array();
  json_write_field(w, "cur_slot", v.cur_slot);
  w.end_object();
}

ByteBuffer network_estimator_to_json(const NetworkEstimator& v) {
  JsonWriter w(24 * 1100);
  json_write_as(w, v);
  return detail::finished_json_bytes(std::move(w), "network estimator");
}

APIResult<NetworkEstimator> network_estimator_from_json(std::span<const uint8_t> bytes) {
  return deserialize_json_bytes<NetworkEstimator>(bytes);
}

}  // namespace lumerk
