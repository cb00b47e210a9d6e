// Node information records: how a node describes itself in one routing
// domain. A `NodeInfo` says how the node is reached (its dial info details
// and its relays' `RelayInfo`s), what it speaks (envelope versions, one
// `CryptoInfo` per crypto kind, capability codes) and what it can use
// outbound. The signed form of a node info inside a routing domain is the
// `PeerInfo` of peer_info.h.
//
// Every list inside a node info or relay info is kept sorted by its
// constructor (`create`), so two records built from the same content in any
// order compare equal, element by element:
// - envelope versions and capability codes: byte by byte, unsigned;
// - crypto infos: by crypto kind, then the key bytes;
// - dial info details: the natural order (DialInfoDetailNaturalLess: class,
//   then UDP < TCP < WS, then address with IPv6 first, port, WS request);
// - relay infos: field by field (operator<=> of RelayInfo).
// A relay info keeps only directly reachable details. Nothing is
// de-duplicated or limited here; the decoders refuse what is too large.
//
// Thread safety and locks: the records are plain values without locks; a
// built record is never changed (a change is a new record), so any number
// of threads may read one at once. A `PeerInfo` is shared as
// `std::shared_ptr<const PeerInfo>`. The module holds no lock yet; the
// routing table's locks are listed here, in their order, as they land.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/lumerk_config/network_types.h"
#include "lumerk_core/net_base/types/dial_info.h"
#include "lumerk_core/net_base/types/dial_info_filter.h"
#include "lumerk_core/net_base/types/network_node_ref.h"
#include "lumerk_core/net_base/peers/dial_info_holder.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

// Four-character codes compared byte by byte as unsigned values.
std::strong_ordering compare_capabilities(const Capability& a, const Capability& b);

// A node's public key of one crypto kind. LMK0 is the only kind.
class CryptoInfo {
 public:
  struct LMK0 {
    BarePublicKey public_key;
    friend bool operator==(const LMK0&, const LMK0&) = default;
  };
  using Variant = std::variant<LMK0>;

  explicit CryptoInfo(Variant v) : v_(std::move(v)) {}
  static CryptoInfo lmk0(BarePublicKey public_key) { return CryptoInfo(LMK0{std::move(public_key)}); }
  // The crypto info of a typed key; nothing for an unsupported kind.
  static std::optional<CryptoInfo> from_public_key(const PublicKey& key);

  CryptoKind crypto_kind() const;
  const BarePublicKey& public_key() const;
  PublicKey typed_public_key() const { return PublicKey(crypto_kind(), public_key()); }
  const Variant& variant() const { return v_; }

  // "LMK0:" and the key's text.
  std::string to_string() const { return typed_public_key().to_string(); }
  // "LMK0 { public_key: BarePublicKey(...) }"
  std::string debug_text() const;

  friend bool operator==(const CryptoInfo&, const CryptoInfo&) = default;
  // The variant (crypto kind), then the key bytes.
  friend std::strong_ordering operator<=>(const CryptoInfo& a, const CryptoInfo& b);

 private:
  Variant v_;
};

enum class RelayKind : uint8_t { Inbound = 0, Outbound = 1 };
// "Inbound", "Outbound"
std::string_view to_string(RelayKind k);
std::optional<RelayKind> relay_kind_from_name(std::string_view name);

// A relay through which a node can be reached.
class RelayInfo final : public DialInfoHolder {
 public:
  RelayInfo() = default;
  // Sorts the details in their natural order and drops those that are not
  // directly reachable (Blocked, AddressRestrictedNAT, PortRestrictedNAT).
  static RelayInfo create(Timestamp timestamp, std::vector<NodeId> node_ids, ProtocolTypeSet outbound_protocols,
                          AddressTypeSet address_types, std::vector<DialInfoDetail> dial_info_detail_list,
                          RelayKind relay_kind);
  // The relay exactly as given: details in the given order, none dropped
  // (what a stored or received JSON form holds).
  static RelayInfo as_given(Timestamp timestamp, std::vector<NodeId> node_ids, ProtocolTypeSet outbound_protocols,
                            AddressTypeSet address_types, std::vector<DialInfoDetail> dial_info_detail_list,
                            RelayKind relay_kind);

  Timestamp timestamp() const { return timestamp_; }
  const std::vector<NodeId>& node_ids() const { return node_ids_; }
  ProtocolTypeSet outbound_protocols() const { return outbound_protocols_; }
  AddressTypeSet address_types() const { return address_types_; }
  const std::vector<DialInfoDetail>& dial_info_detail_list() const override { return dial_info_detail_list_; }
  RelayKind relay_kind() const { return relay_kind_; }

  // The same relay apart from its timestamp and relay kind.
  bool equivalent(const RelayInfo& other) const;

  std::string debug_text() const override;

  friend bool operator==(const RelayInfo& a, const RelayInfo& b);
  // Field by field: timestamp, node ids, outbound protocols, address types,
  // details (natural order), relay kind.
  friend std::strong_ordering operator<=>(const RelayInfo& a, const RelayInfo& b);

 private:
  Timestamp timestamp_ = 0;
  std::vector<NodeId> node_ids_;
  ProtocolTypeSet outbound_protocols_;
  AddressTypeSet address_types_;
  std::vector<DialInfoDetail> dial_info_detail_list_;
  RelayKind relay_kind_ = RelayKind::Inbound;
};

class NodeInfo final : public DialInfoHolder {
 public:
  // No versions, keys, capabilities, transports or dial info.
  NodeInfo() = default;
  // Sorts the lists (stably) in the orders above; keeps duplicates.
  static NodeInfo create(Timestamp timestamp, std::vector<EnvelopeVersion> envelope_support,
                         std::vector<CryptoInfo> crypto_info_list, std::vector<Capability> capabilities,
                         ProtocolTypeSet outbound_protocols, AddressTypeSet address_types,
                         std::vector<DialInfoDetail> dial_info_detail_list, std::vector<RelayInfo> relay_info_list);
  // The description exactly as given: every list in the given order
  // (what a stored or received JSON form holds).
  static NodeInfo as_given(Timestamp timestamp, std::vector<EnvelopeVersion> envelope_support,
                           std::vector<CryptoInfo> crypto_info_list, std::vector<Capability> capabilities,
                           ProtocolTypeSet outbound_protocols, AddressTypeSet address_types,
                           std::vector<DialInfoDetail> dial_info_detail_list, std::vector<RelayInfo> relay_info_list);

  // When the description was made (microseconds).
  Timestamp timestamp() const { return timestamp_; }
  const std::vector<EnvelopeVersion>& envelope_support() const { return envelope_support_; }
  const std::vector<CryptoInfo>& crypto_info_list() const { return crypto_info_list_; }
  const std::vector<Capability>& capabilities() const { return capabilities_; }
  ProtocolTypeSet outbound_protocols() const { return outbound_protocols_; }
  AddressTypeSet address_types() const { return address_types_; }
  const std::vector<DialInfoDetail>& dial_info_detail_list() const override { return dial_info_detail_list_; }
  const std::vector<RelayInfo>& relay_info_list() const { return relay_info_list_; }

  // The same description apart from the timestamps (relays compared with
  // RelayInfo::equivalent).
  bool equivalent(const NodeInfo& other) const;

  bool has_capability(const Capability& code) const;
  // True for an empty list.
  bool has_all_capabilities(std::span<const Capability> codes) const;

  // The orderings of the details (the node's, then its relays') that pass
  // `filter`: Unordered for UDP, Ordered for TCP and WS.
  SequenceOrderingSet orderings_for_filter(const DialInfoFilter& filter) const;
  // EnsureOrdered: the node or a relay has a TCP or WS detail. Otherwise:
  // the node has a detail, or, without one, a relay has.
  bool has_dial_info_for_sequencing(Sequencing sequencing) const;
  // Every relay's node ids, relay by relay, in list order.
  std::vector<NodeId> relay_node_ids() const;

  // Whether an address of this node or of one of its relays is in the same
  // IP block as an address of `other` or of one of its relays.
  bool shares_ip_block(const NodeInfo& other, std::size_t ip6_prefix_size) const;

  // One line: "NodeInfo { timestamp: ..., envelope_support: [\"ENV0\"], ... }".
  std::string debug_text() const override;
  // The plain text is the debug text; the alternate text puts each field
  // on its own line (the timestamp as a date, each detail and relay on an
  // indented line of its own).
  std::string to_text(bool alternate = false) const;

  friend bool operator==(const NodeInfo& a, const NodeInfo& b);

 private:
  Timestamp timestamp_ = 0;
  std::vector<EnvelopeVersion> envelope_support_;
  std::vector<CryptoInfo> crypto_info_list_;
  std::vector<Capability> capabilities_;
  ProtocolTypeSet outbound_protocols_;
  AddressTypeSet address_types_;
  std::vector<DialInfoDetail> dial_info_detail_list_;
  std::vector<RelayInfo> relay_info_list_;
};

// The four characters of an envelope version as text.
std::string envelope_version_text(const EnvelopeVersion& v);

}  // namespace lumerk

LUMERK_TEXT_FORMATTER(lumerk::CryptoInfo);
LUMERK_TEXT_FORMATTER(lumerk::RelayKind);
