#include "lumerk_core/net_base/peers/peer_info_json.h"

#include <array>

#include "lumerk_core/core_types/values/json_helpers.h"

namespace lumerk {

namespace {

constexpr std::array<std::string_view, 2> kRelayKinds = {"Inbound", "Outbound"};
constexpr std::array<JsonVariantSpec, 1> kCryptoInfoVariants = {JsonVariantSpec{"LMK0", JsonVariantShape::Struct}};
constexpr std::array<std::string_view, 1> kCryptoInfoLmk0Fields = {"public_key"};
constexpr std::array<std::string_view, 6> kRelayInfoFields = {
    "timestamp", "node_ids", "outbound_protocols", "address_types", "dial_info_detail_list", "relay_kind"};
constexpr std::array<std::string_view, 8> kNodeInfoFields = {
    "timestamp",          "envelope_support", "crypto_info_list",      "capabilities",
    "outbound_protocols", "address_types",    "dial_info_detail_list", "relay_info_list"};
constexpr std::array<std::string_view, 5> kPeerInfoFields = {"routing_domain", "node_ids", "node_info",
                                                             "node_info_message", "signatures"};

using Code = std::array<uint8_t, 4>;

// A four-character code (envelope version, capability): a string of
// exactly four bytes, written as those bytes read as UTF-8 (an invalid
// sequence as U+FFFD), as crypto kinds are.
template <class T>
struct FourCharCode {
  static Code bytes_of(const T& v) {
    if constexpr (std::is_same_v<T, Capability>) {
      Code out{};
      for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v.code[i]);
      return out;
    } else {
      return v;
    }
  }
  static T from_bytes(const Code& b) {
    if constexpr (std::is_same_v<T, Capability>) {
      Capability c;
      for (std::size_t i = 0; i < 4; ++i) c.code[i] = static_cast<char>(b[i]);
      return c;
    } else {
      return b;
    }
  }

  template <class U = T>
  JsonResult<T> read(const JsonValue& j) const {
    auto kind = json_read_as<CryptoKind>(j);
    if (!kind) return err(std::move(kind.error()));
    return from_bytes(kind->bytes());
  }
  void write(JsonWriter& w, const T& v) const { w.string_value(CryptoKind(bytes_of(v)).to_string()); }
};

// Node ids and signatures held as a plain list but read and written as a
// group: one entry per crypto kind, LMK0 first.
struct GroupItems {
  template <class L>
  JsonResult<L> read(const JsonValue& j) const {
    auto group = json_read_as<TypedGroup<typename L::value_type>>(j);
    if (!group) return err(std::move(group.error()));
    return std::move(group->items);
  }
  template <class T>
  void write(JsonWriter& w, const std::vector<T>& v) const {
    json_write_as(w, TypedGroup<T>::typed_group_from_list(v));
  }
};

constexpr json_form::List<FourCharCode<EnvelopeVersion>> kEnvelopeList{};
constexpr json_form::List<FourCharCode<Capability>> kCapabilityList{};

}  // namespace

void json_write(JsonWriter& w, RelayKind k) { json_write_unit_variant(w, to_string(k)); }

JsonStatus json_read(const JsonValue& j, RelayKind& k) {
  auto index = json_read_unit_variant(j, kRelayKinds);
  if (!index) return err(std::move(index.error()));
  k = *index == 0 ? RelayKind::Inbound : RelayKind::Outbound;
  return {};
}

JsonResult<CryptoInfo> JsonCodec<CryptoInfo>::read(const JsonValue& j) {
  // The only alternative: LMK0, a record of one field.
  auto variant = json_read_variant(j, kCryptoInfoVariants);
  if (!variant) return err(std::move(variant.error()));
  auto r = JsonRecordReader::open(*variant->data, "variant CryptoInfo::LMK0", kCryptoInfoLmk0Fields);
  if (!r) return err(std::move(r.error()));
  auto key = r->get<BarePublicKey>(0);
  if (!key) return err(std::move(key.error()));
  return CryptoInfo::lmk0(std::move(*key));
}

void JsonCodec<CryptoInfo>::write(JsonWriter& w, const CryptoInfo& c) {
  w.begin_object();
  w.key(c.crypto_kind().to_string());
  w.begin_object();
  json_write_field(w, "public_key", c.public_key());
  w.end_object();
  w.end_object();
}

void json_write(JsonWriter& w, const RelayInfo& r) {
  w.begin_object();
  json_write_field(w, "timestamp", r.timestamp(), json_form::U64Text{});
  json_write_field(w, "node_ids", r.node_ids(), GroupItems{});
  json_write_field(w, "outbound_protocols", r.outbound_protocols());
  json_write_field(w, "address_types", r.address_types());
  json_write_field(w, "dial_info_detail_list", r.dial_info_detail_list());
  json_write_field(w, "relay_kind", r.relay_kind());
  w.end_object();
}

JsonStatus json_read(const JsonValue& j, RelayInfo& out) {
  auto r = JsonRecordReader::open(j, "RelayInfo", kRelayInfoFields);
  if (!r) return err(std::move(r.error()));
  uint64_t timestamp = 0;
  LUMERK_JSON_TRY(r->required(0, timestamp, json_form::U64Text{}));
  std::vector<NodeId> node_ids;
  LUMERK_JSON_TRY(r->required(1, node_ids, GroupItems{}));
  ProtocolTypeSet outbound;
  LUMERK_JSON_TRY(r->required(2, outbound));
  AddressTypeSet address_types;
  LUMERK_JSON_TRY(r->required(3, address_types));
  std::vector<DialInfoDetail> details;
  LUMERK_JSON_TRY(r->required(4, details));
  RelayKind kind = RelayKind::Inbound;
  LUMERK_JSON_TRY(r->required(5, kind));
  out = RelayInfo::as_given(timestamp, std::move(node_ids), outbound, address_types, std::move(details), kind);
  return {};
}

void json_write(JsonWriter& w, const NodeInfo& n) {
  w.begin_object();
  json_write_field(w, "timestamp", n.timestamp(), json_form::U64Text{});
  json_write_field(w, "envelope_support", n.envelope_support(), kEnvelopeList);
  json_write_field(w, "crypto_info_list", n.crypto_info_list());
  json_write_field(w, "capabilities", n.capabilities(), kCapabilityList);
  json_write_field(w, "outbound_protocols", n.outbound_protocols());
  json_write_field(w, "address_types", n.address_types());
  json_write_field(w, "dial_info_detail_list", n.dial_info_detail_list());
  json_write_field(w, "relay_info_list", n.relay_info_list());
  w.end_object();
}

JsonStatus json_read(const JsonValue& j, NodeInfo& out) {
  auto r = JsonRecordReader::open(j, "NodeInfo", kNodeInfoFields);
  if (!r) return err(std::move(r.error()));
  uint64_t timestamp = 0;
  LUMERK_JSON_TRY(r->required(0, timestamp, json_form::U64Text{}));
  std::vector<EnvelopeVersion> envelope_support;
  LUMERK_JSON_TRY(r->required(1, envelope_support, kEnvelopeList));
  std::vector<CryptoInfo> crypto_info_list;
  LUMERK_JSON_TRY(r->required(2, crypto_info_list));
  std::vector<Capability> capabilities;
  LUMERK_JSON_TRY(r->required(3, capabilities, kCapabilityList));
  ProtocolTypeSet outbound;
  LUMERK_JSON_TRY(r->required(4, outbound));
  AddressTypeSet address_types;
  LUMERK_JSON_TRY(r->required(5, address_types));
  std::vector<DialInfoDetail> details;
  LUMERK_JSON_TRY(r->required(6, details));
  std::vector<RelayInfo> relays;
  LUMERK_JSON_TRY(r->required(7, relays));
  out = NodeInfo::as_given(timestamp, std::move(envelope_support), std::move(crypto_info_list), std::move(capabilities),
                           outbound, address_types, std::move(details), std::move(relays));
  return {};
}

JsonResult<PeerInfo> JsonCodec<PeerInfo>::read(const JsonValue& j) {
  auto r = JsonRecordReader::open(j, "PeerInfo", kPeerInfoFields);
  if (!r) return err(std::move(r.error()));
  RoutingDomain domain = RoutingDomain::LocalNetwork;
  LUMERK_JSON_TRY(r->required(0, domain));
  NodeIdGroup node_ids;
  LUMERK_JSON_TRY(r->required(1, node_ids));
  NodeInfo node_info;
  LUMERK_JSON_TRY(r->required(2, node_info));
  std::vector<uint8_t> message;
  LUMERK_JSON_TRY(r->required(3, message, json_form::ByteArray{}));
  std::vector<Signature> signatures;
  LUMERK_JSON_TRY(r->required(4, signatures, GroupItems{}));
  return PeerInfo(domain, std::move(node_ids), std::move(node_info), std::move(message), std::move(signatures));
}

void JsonCodec<PeerInfo>::write(JsonWriter& w, const PeerInfo& p) {
  w.begin_object();
  json_write_field(w, "routing_domain", p.routing_domain());
  json_write_field(w, "node_ids", p.node_ids());
  json_write_field(w, "node_info", p.node_info());
  json_write_field(w, "node_info_message", p.node_info_message(), json_form::ByteArray{});
  json_write_field(w, "signatures", p.signatures(), GroupItems{});
  w.end_object();
}

JsonResult<SharedPeerInfo> JsonCodec<SharedPeerInfo>::read(const JsonValue& j) {
  auto p = json_read_as<PeerInfo>(j);
  if (!p) return err(std::move(p.error()));
  return std::make_shared<const PeerInfo>(std::move(*p));
}

void JsonCodec<SharedPeerInfo>::write(JsonWriter& w, const SharedPeerInfo& p) {
  // Lists of shared peer infos never hold an empty pointer.
  if (!p) return w.null_value();
  json_write_as(w, *p);
}

APIResult<std::vector<PeerInfo>> peer_info_list_from_json(std::string_view text) {
  return deserialize_json<std::vector<PeerInfo>>(text);
}

}  // namespace lumerk
