#include "lumerk_core/storage_manager/metadata/storage_metadata_json.h"

#include <array>
#include <string_view>

#include "lumerk_core/net_base/routes/safety_selection_json.h"

namespace lumerk {

namespace {

constexpr std::array<std::string_view, 3> kOfflineWriteFields = {"safety_selection", "subkeys", "subkeys_in_flight"};
constexpr std::array<std::string_view, 2> kPerNodeKeyFields = {"record_key", "node_id"};
constexpr std::array<std::string_view, 6> kPerNodeStateFields = {
    "watch_id", "safety_selection", "opt_watcher", "expiration", "count", "opt_value_changed_route"};
constexpr std::array<std::string_view, 1> kWatchManagerFields = {"per_node_states"};
constexpr std::array<std::string_view, 2> kRehydrationFields = {"subkeys", "consensus_count"};
constexpr std::array<std::string_view, 2> kDescriptorCacheKeyFields = {"opaque_record_key", "node_id"};

}  // namespace

JsonResult<OfflineSubkeyWrite> JsonCodec<OfflineSubkeyWrite>::read(const JsonValue& j) {
  auto r = JsonRecordReader::open(j, "OfflineSubkeyWrite", kOfflineWriteFields);
  if (!r) return err(std::move(r.error()));
  auto safety = r->get<SafetySelection>(0);
  if (!safety) return err(std::move(safety.error()));
  auto subkeys = r->get<ValueSubkeyRangeSet>(1);
  if (!subkeys) return err(std::move(subkeys.error()));
  OfflineSubkeyWrite v{std::move(*safety), std::move(*subkeys), {}};
  LUMERK_JSON_TRY(r->defaulted(2, v.subkeys_in_flight));
  return v;
}

void JsonCodec<OfflineSubkeyWrite>::write(JsonWriter& w, const OfflineSubkeyWrite& v) {
  w.begin_object();
  json_write_field(w, "safety_selection", v.safety_selection);
  json_write_field(w, "subkeys", v.subkeys);
  json_write_field(w, "subkeys_in_flight", v.subkeys_in_flight);
  w.end_object();
}

JsonResult<OfflineSubkeyWriteMap> JsonCodec<OfflineSubkeyWriteMap>::read(const JsonValue& j) {
  if (!j.is_object()) return err(json_invalid_type(j, "a map"));
  OfflineSubkeyWriteMap map;
  for (const auto& member : j.items()) {
    auto key = JsonKeyText<OpaqueRecordKey>::read(member, member.key());
    if (!key) return err(std::move(key.error()));
    auto value = json_read_as<OfflineSubkeyWrite>(member);
    if (!value) return err(std::move(value.error()));
    // A repeated key takes the later member's value and place.
    map.insert_at_end(*key, std::move(*value));
  }
  return map;
}

void JsonCodec<OfflineSubkeyWriteMap>::write(JsonWriter& w, const OfflineSubkeyWriteMap& v) {
  w.begin_object();
  for (const auto& [key, value] : v) {
    w.key(JsonKeyText<OpaqueRecordKey>::text(key));
    json_write_as(w, value);
  }
  w.end_object();
}

JsonResult<PerNodeKey> JsonCodec<PerNodeKey>::read(const JsonValue& j) {
  auto r = JsonRecordReader::open(j, "PerNodeKey", kPerNodeKeyFields);
  if (!r) return err(std::move(r.error()));
  auto record_key = r->get<RecordKey>(0);
  if (!record_key) return err(std::move(record_key.error()));
  auto node_id = r->get<NodeId>(1);
  if (!node_id) return err(std::move(node_id.error()));
  return PerNodeKey{std::move(*record_key), std::move(*node_id)};
}

void JsonCodec<PerNodeKey>::write(JsonWriter& w, const PerNodeKey& v) {
  w.begin_object();
  json_write_field(w, "record_key", v.record_key);
  json_write_field(w, "node_id", v.node_id);
  w.end_object();
}

JsonResult<OutboundWatchPerNodeState> JsonCodec<OutboundWatchPerNodeState>::read(const JsonValue& j) {
  auto r = JsonRecordReader::open(j, "OutboundWatchPerNodeState", kPerNodeStateFields);
  if (!r) return err(std::move(r.error()));
  auto watch_id = r->get<uint64_t>(0);
  if (!watch_id) return err(std::move(watch_id.error()));
  auto safety = r->get<SafetySelection>(1);
  if (!safety) return err(std::move(safety.error()));
  OutboundWatchPerNodeState v{*watch_id, std::move(*safety), std::nullopt, 0, 0, std::nullopt};
  LUMERK_JSON_TRY(r->optional(2, v.opt_watcher));
  LUMERK_JSON_TRY(r->required(3, v.expiration, json_form::U64Text{}));
  LUMERK_JSON_TRY(r->required(4, v.count));
  LUMERK_JSON_TRY(r->optional(5, v.opt_value_changed_route));
  return v;
}

void JsonCodec<OutboundWatchPerNodeState>::write(JsonWriter& w, const OutboundWatchPerNodeState& v) {
  w.begin_object();
  json_write_field(w, "watch_id", v.watch_id);
  json_write_field(w, "safety_selection", v.safety_selection);
  // The key pair whole: its owner needs the secret after a restart.
  json_write_field(w, "opt_watcher", v.opt_watcher);
  json_write_field(w, "expiration", v.expiration, json_form::U64Text{});
  json_write_field(w, "count", v.count);
  json_write_field(w, "opt_value_changed_route", v.opt_value_changed_route);
  w.end_object();
}

JsonResult<OutboundWatchManagerPersisted> JsonCodec<OutboundWatchManagerPersisted>::read(const JsonValue& j) {
  auto r = JsonRecordReader::open(j, "OutboundWatchManager", kWatchManagerFields);
  if (!r) return err(std::move(r.error()));
  // Pairs go in in array order, so a later pair of an equal key wins.
  auto states = r->get<OutboundWatchPerNodeStates>(0, json_form::PairMap<>{});
  if (!states) return err(std::move(states.error()));
  return OutboundWatchManagerPersisted{std::move(*states)};
}

void JsonCodec<OutboundWatchManagerPersisted>::write(JsonWriter& w, const OutboundWatchManagerPersisted& v) {
  w.begin_object();
  w.key("per_node_states");
  w.begin_array();
  for (const auto* entry : v.sorted_states()) {
    w.begin_array();
    json_write_as(w, entry->first);
    json_write_as(w, entry->second);
    w.end_array();
  }
  w.end_array();
  w.end_object();
}

JsonResult<RehydrationRequest> JsonCodec<RehydrationRequest>::read(const JsonValue& j) {
  auto r = JsonRecordReader::open(j, "RehydrationRequest", kRehydrationFields);
  if (!r) return err(std::move(r.error()));
  RehydrationRequest v;
  LUMERK_JSON_TRY(r->required(0, v.subkeys));
  LUMERK_JSON_TRY(r->required(1, v.consensus_count));
  return v;
}

void JsonCodec<RehydrationRequest>::write(JsonWriter& w, const RehydrationRequest& v) {
  w.begin_object();
  json_write_field(w, "subkeys", v.subkeys);
  json_write_field(w, "consensus_count", v.consensus_count);
  w.end_object();
}

JsonResult<RehydrationRequestMap> JsonCodec<RehydrationRequestMap>::read(const JsonValue& j) {
  return json_form::TextKeyMap<>{}.read<RehydrationRequestMap>(j);
}

void JsonCodec<RehydrationRequestMap>::write(JsonWriter& w, const RehydrationRequestMap& v) {
  w.begin_object();
  for (const auto* entry : sorted_rehydration_requests(v)) {
    w.key(JsonKeyText<OpaqueRecordKey>::text(entry->first));
    json_write_as(w, entry->second);
  }
  w.end_object();
}

JsonResult<DescriptorCacheKey> JsonCodec<DescriptorCacheKey>::read(const JsonValue& j) {
  auto r = JsonRecordReader::open(j, "DescriptorCacheKey", kDescriptorCacheKeyFields);
  if (!r) return err(std::move(r.error()));
  auto record = r->get<OpaqueRecordKey>(0);
  if (!record) return err(std::move(record.error()));
  auto node_id = r->get<NodeId>(1);
  if (!node_id) return err(std::move(node_id.error()));
  return DescriptorCacheKey{std::move(*record), std::move(*node_id)};
}

void JsonCodec<DescriptorCacheKey>::write(JsonWriter& w, const DescriptorCacheKey& v) {
  w.begin_object();
  json_write_field(w, "opaque_record_key", v.opaque_record_key);
  json_write_field(w, "node_id", v.node_id);
  w.end_object();
}

Result<std::string, std::string> storage_metadata_offline_writes_to_json(const OfflineSubkeyWriteMap& v) {
  return write_json_text(v);
}
Result<std::string, std::string> storage_metadata_watch_manager_to_json(const OutboundWatchManagerPersisted& v) {
  return write_json_text(v);
}
Result<std::string, std::string> storage_metadata_rehydration_to_json(const RehydrationRequestMap& v) {
  return write_json_text(v);
}
Result<std::string, std::string> storage_metadata_descriptor_cache_to_json(const DescriptorCacheList& v) {
  return write_json_text(v);
}

Result<OfflineSubkeyWriteMap, std::string> storage_metadata_offline_writes_from_json(std::span<const uint8_t> bytes) {
  return read_json_bytes<OfflineSubkeyWriteMap>(bytes);
}
Result<OutboundWatchManagerPersisted, std::string> storage_metadata_watch_manager_from_json(
    std::span<const uint8_t> bytes) {
  return read_json_bytes<OutboundWatchManagerPersisted>(bytes);
}
Result<RehydrationRequestMap, std::string> storage_metadata_rehydration_from_json(std::span<const uint8_t> bytes) {
  return read_json_bytes<RehydrationRequestMap>(bytes);
}
Result<DescriptorCacheList, std::string> storage_metadata_descriptor_cache_from_json(std::span<const uint8_t> bytes) {
  return read_json_bytes<DescriptorCacheList>(bytes);
}

}  // namespace lumerk
