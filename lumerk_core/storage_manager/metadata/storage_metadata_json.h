// The JSON forms of the storage manager's metadata values, written compact
// with members in field order and read by the persisted-form rules (object
// or array form, unknown members skipped, a repeated member refused):
//   "offline_subkey_writes"  {"LMK0:key":OfflineSubkeyWrite,...}, insertion order
//   OfflineSubkeyWrite       {"safety_selection":...,"subkeys":[[a,b],...],
//                             "subkeys_in_flight":[[a,b],...]}
//   "outbound_watch_manager" {"per_node_states":[[PerNodeKey,OutboundWatchPerNodeState],...]}
//   PerNodeKey               {"record_key":"LMK0:key[:encryption key]","node_id":"LMK0:id"}
//   OutboundWatchPerNodeState {"watch_id":n,"safety_selection":...,
//                             "opt_watcher":"LMK0:public:secret"|null,"expiration":"us",
//                             "count":u32,"opt_value_changed_route":"LMK0:id"|null}
//   "rehydration_requests"   {"LMK0:key":{"subkeys":[[a,b],...],"consensus_count":n},...}
//   "descriptor_cache"       [{"opaque_record_key":"LMK0:key","node_id":"LMK0:id"},...]
//
// The hash maps (per-node states, rehydration requests) are written in
// ascending key order, so a save of equal values is the same text. On
// reading, "subkeys_in_flight" may be missing (empty; in the array form
// too), and so may the two optional members of a per-node state in the
// object form; its array form holds all six values. A repeated offline
// write key (with or without "LMK0:") keeps the later value at the later
// place; a later per-node pair or rehydration member of an equal key wins;
// the descriptor cache list keeps repeated keys in their order.
#pragma once

#include <span>
#include <string>

#include "lumerk_core/core_types/values/json_helpers.h"
#include "lumerk_core/storage_manager/metadata/storage_metadata.h"

namespace lumerk {

template <>
struct JsonCodec<OfflineSubkeyWrite> {
  static JsonResult<OfflineSubkeyWrite> read(const JsonValue& j);
  static void write(JsonWriter& w, const OfflineSubkeyWrite& v);
};

template <>
struct JsonCodec<OfflineSubkeyWriteMap> {
  static JsonResult<OfflineSubkeyWriteMap> read(const JsonValue& j);
  static void write(JsonWriter& w, const OfflineSubkeyWriteMap& v);
};

template <>
struct JsonCodec<PerNodeKey> {
  static JsonResult<PerNodeKey> read(const JsonValue& j);
  static void write(JsonWriter& w, const PerNodeKey& v);
};

template <>
struct JsonCodec<OutboundWatchPerNodeState> {
  static JsonResult<OutboundWatchPerNodeState> read(const JsonValue& j);
  static void write(JsonWriter& w, const OutboundWatchPerNodeState& v);
};

template <>
struct JsonCodec<OutboundWatchManagerPersisted> {
  static JsonResult<OutboundWatchManagerPersisted> read(const JsonValue& j);
  static void write(JsonWriter& w, const OutboundWatchManagerPersisted& v);
};

template <>
struct JsonCodec<RehydrationRequest> {
  static JsonResult<RehydrationRequest> read(const JsonValue& j);
  static void write(JsonWriter& w, const RehydrationRequest& v);
};

// The map sorted by key on writing (the generic map form writes hash order).
template <>
struct JsonCodec<RehydrationRequestMap> {
  static JsonResult<RehydrationRequestMap> read(const JsonValue& j);
  static void write(JsonWriter& w, const RehydrationRequestMap& v);
};

template <>
struct JsonCodec<DescriptorCacheKey> {
  static JsonResult<DescriptorCacheKey> read(const JsonValue& j);
  static void write(JsonWriter& w, const DescriptorCacheKey& v);
};

// The writers: the value's compact text, or the writer's fault.
Result<std::string, std::string> storage_metadata_offline_writes_to_json(const OfflineSubkeyWriteMap& v);
Result<std::string, std::string> storage_metadata_watch_manager_to_json(const OutboundWatchManagerPersisted& v);
Result<std::string, std::string> storage_metadata_rehydration_to_json(const RehydrationRequestMap& v);
Result<std::string, std::string> storage_metadata_descriptor_cache_to_json(const DescriptorCacheList& v);

// The readers: the whole text is one value followed by nothing but blanks;
// a failure is the reader's text with its line and column.
Result<OfflineSubkeyWriteMap, std::string> storage_metadata_offline_writes_from_json(std::span<const uint8_t> bytes);
Result<OutboundWatchManagerPersisted, std::string> storage_metadata_watch_manager_from_json(
    std::span<const uint8_t> bytes);
Result<RehydrationRequestMap, std::string> storage_metadata_rehydration_from_json(std::span<const uint8_t> bytes);
Result<DescriptorCacheList, std::string> storage_metadata_descriptor_cache_from_json(std::span<const uint8_t> bytes);

}  // namespace lumerk
