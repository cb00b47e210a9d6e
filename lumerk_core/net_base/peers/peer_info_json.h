// JSON forms of the node information records, as the routing table stores
// them and the direct bootstrap exchanges them (members written in this
// order, compact):
//   PeerInfo   {"routing_domain":"PublicInternet","node_ids":["LMK0:..."],
//               "node_info":NodeInfo,"node_info_message":[1,2,...],
//               "signatures":["LMK0:..."]}
//   NodeInfo   {"timestamp":"<microseconds>","envelope_support":["ENV0"],
//               "crypto_info_list":[CryptoInfo],"capabilities":["ROUT"],
//               "outbound_protocols":7,"address_types":3,
//               "dial_info_detail_list":[DialInfoDetail],
//               "relay_info_list":[RelayInfo]}
//   RelayInfo  {"timestamp":"<microseconds>","node_ids":[...],
//               "outbound_protocols":1,"address_types":2,
//               "dial_info_detail_list":[...],"relay_kind":"Inbound"}
//   CryptoInfo {"LMK0":{"public_key":"<base64url, no kind>"}}
// The addressing forms inside are those of types_json.h.
//
// Reading takes each record as an object (members in any order, unknown
// members skipped, a repeated member refused) or as an array of its fields
// in order; every member is required, also an empty list. Id and signature
// lists read as groups (a later entry of a kind replaces the earlier one,
// LMK0 first); every other list is kept in the order given, unsorted and
// with repeats; the message bytes also read from a JSON string.
//
// The readers check the shape and the value forms only: no signature is
// verified, the message is not decoded, no node id is derived. Peer infos
// that arrive in the answers to "BOOT" and "B01T" are verified by the
// bootstrap before it registers them; whoever else trusts a peer info read
// here checks it first.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/core_types/values/json_forms.h"
#include "lumerk_core/net_base/types/types_json.h"
#include "lumerk_core/net_base/peers/node_info.h"
#include "lumerk_core/net_base/peers/peer_info.h"

namespace lumerk {

void json_write(JsonWriter& w, RelayKind k);
JsonStatus json_read(const JsonValue& j, RelayKind& k);
void json_write(JsonWriter& w, const RelayInfo& r);
JsonStatus json_read(const JsonValue& j, RelayInfo& r);
void json_write(JsonWriter& w, const NodeInfo& n);
JsonStatus json_read(const JsonValue& j, NodeInfo& n);

template <>
struct JsonCodec<CryptoInfo> {
  static JsonResult<CryptoInfo> read(const JsonValue& j);
  static void write(JsonWriter& w, const CryptoInfo& c);
};

template <>
struct JsonCodec<PeerInfo> {
  static JsonResult<PeerInfo> read(const JsonValue& j);
  static void write(JsonWriter& w, const PeerInfo& p);
};

// A shared peer info: read into a new shared object.
template <>
struct JsonCodec<SharedPeerInfo> {
  static JsonResult<SharedPeerInfo> read(const JsonValue& j);
  static void write(JsonWriter& w, const SharedPeerInfo& p);
};

// The answer to "BOOT": exactly one JSON array of peer infos, nothing but
// blanks after it. A failure is the ParseError of deserialize_json.
APIResult<std::vector<PeerInfo>> peer_info_list_from_json(std::string_view text);

}  // namespace lumerk
