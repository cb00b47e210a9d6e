// JSON forms of a routing-table entry and of a bucket as the routing table
// saves them (members written in this order, compact):
//   BucketEntryInner  {"node_ids":["LMK0:..."],"time_added":"<us>",
//                      "envelope_support":["ENV0"],
//                      "updated_since_last_network_change":true,
//                      "public_internet":Domain,"local_network":Domain,
//                      "peer_stats":PeerStats,"rpc_stats":RPCStats}
//   Domain            {"peer_info":PeerInfo|null,
//                      "last_seen_our_node_info_ts":"<us>",
//                      "node_status":{}|null}
//   SerializedBucketData       {"entries":[SerializedBucketEntryData]}
//   SerializedBucketEntryData  {"key":"<bare node id, base64url>","value":<index>}
// The statistics forms are those of stats_json.h, the peer info's that of
// peer_info_json.h.
//
// An entry is read by a reader of its own: only the object form; members
// read in document order (unknown ones skipped, a repeated one refused at
// once); then the required members checked in the order node_ids,
// time_added, envelope_support, updated_since_last_network_change,
// public_internet, local_network; missing peer_stats and rpc_stats read as
// zero statistics. The entry must hold an LMK0 node id. Reading stops at the
// entry's closing brace: whatever follows it is not looked at. Only the
// saved state of an entry is in the form; a read entry starts with
// everything else (flows, accounting windows, state history, punishment)
// empty, as a new entry does.
//
// The domain parts read as objects or as arrays of exactly three values;
// in the object form a missing peer_info or node_status is none. A node
// status reads from any object (its members skipped) or an empty array.
// The bucket forms read as objects or arrays; every member is required, a
// key is any base64url text.
#pragma once

#include <span>
#include <string>

#include "lumerk_core/crypto/guard.h"
#include "lumerk_core/core_types/values/json_forms.h"
#include "lumerk_core/routing_table/buckets/bucket.h"
#include "lumerk_core/routing_table/buckets/bucket_entry.h"
#include "lumerk_core/net_base/peers/node_status.h"

namespace lumerk {

template <>
struct JsonCodec<NodeStatus> {
  static JsonResult<NodeStatus> read(const JsonValue& j);
  static void write(JsonWriter& w, const NodeStatus&);
};

// One routing domain's part of an entry; `type_name` names it in failures
// ("BucketEntryPublicInternet", "BucketEntryLocalNetwork").
struct BucketEntryDomainForm {
  std::string_view type_name;
  template <class T = BucketEntryDomainInfo>
  JsonResult<BucketEntryDomainInfo> read(const JsonValue& j) const {
    static_assert(std::is_same_v<T, BucketEntryDomainInfo>);
    return read_domain(j);
  }
  JsonResult<BucketEntryDomainInfo> read_domain(const JsonValue& j) const;
  void write(JsonWriter& w, const BucketEntryDomainInfo& v) const;
};
inline constexpr BucketEntryDomainForm kPublicInternetForm{"BucketEntryPublicInternet"};
inline constexpr BucketEntryDomainForm kLocalNetworkForm{"BucketEntryLocalNetwork"};

void json_write(JsonWriter& w, const SerializedBucketEntryData& v);
JsonStatus json_read(const JsonValue& j, SerializedBucketEntryData& v);
void json_write(JsonWriter& w, const SerializedBucketData& v);
JsonStatus json_read(const JsonValue& j, SerializedBucketData& v);

namespace detail {
// The writer's text as bytes; a writer fault (text that is not UTF-8) is a
// broken invariant, raised as a FatalFault naming `what`.
ByteBuffer finished_json_bytes(JsonWriter&& w, std::string_view what);
}  // namespace detail

// The compact JSON text of an entry's saved state. The caller holds the
// entry's lock (at least shared).
void write_bucket_entry_inner(JsonWriter& w, const BucketEntryInner& e);
ByteBuffer bucket_entry_inner_to_json(const BucketEntryInner& e);
// The same for a shared entry, under its read lock.
ByteBuffer bucket_entry_to_json(const BucketEntry& e);

// A new entry from one saved entry's text, sharing `context`; the failure
// is the reader's text with its line and column.
Result<SharedBucketEntry, std::string> bucket_entry_from_json(std::span<const uint8_t> bytes,
                                                              const SharedBucketEntryContext& context);

ByteBuffer serialized_bucket_data_to_json(const SerializedBucketData& v);
// Exactly one bucket, then nothing but blanks; a failure is the ParseError
// that names the bytes and SerializedBucketData.
APIResult<SerializedBucketData> serialized_bucket_data_from_json(std::span<const uint8_t> bytes);

}  // namespace lumerk
