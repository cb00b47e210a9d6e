#include "lumerk_core/net_base/peers/node_info.h"

#include <algorithm>

#include "lumerk_core/core_types/byte_text.h"
#include "lumerk_core/lumerk_config/debug_fields.h"

namespace lumerk {

namespace {

using config_debug::Fields;
using config_debug::quote_text;

std::strong_ordering compare_code_bytes(std::span<const uint8_t, 4> a, std::span<const uint8_t, 4> b) {
  return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
}

std::span<const uint8_t, 4> code_bytes(const Capability& c) {
  return std::span<const uint8_t, 4>(reinterpret_cast<const uint8_t*>(c.code.data()), 4);
}

std::string code_text(std::span<const uint8_t, 4> code) {
  return quote_text(std::string_view(reinterpret_cast<const char*>(code.data()), code.size()));
}

std::string set_text(ProtocolTypeSet s) { return "{" + to_string(s) + "}"; }
std::string set_text(AddressTypeSet s) { return "{" + to_string(s) + "}"; }

template <class T, class Text>
std::string joined(const std::vector<T>& list, std::string_view separator, Text&& text) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out += separator;
    out += text(list[i]);
  }
  return out;
}

std::string envelope_list_text(const std::vector<EnvelopeVersion>& list) {
  return "[" + joined(list, ", ", [](const EnvelopeVersion& v) { return code_text(v); }) + "]";
}

std::string capability_list_text(const std::vector<Capability>& list) {
  return "[" + joined(list, ", ", [](const Capability& c) { return code_text(code_bytes(c)); }) + "]";
}

// "name:" and one indented line per element, or "name: []".
template <class T, class Text>
std::string block_text(std::string_view name, const std::vector<T>& list, Text&& text) {
  std::string out(name);
  if (list.empty()) return out + ": []";
  out += ":\n";
  return out + indent_text(joined(list, "\n", text));
}

bool any_detail_of(const NodeInfo& n, bool (*accept)(const DialInfoDetail&)) {
  const auto& own = n.dial_info_detail_list();
  if (std::any_of(own.begin(), own.end(), accept)) return true;
  return std::any_of(n.relay_info_list().begin(), n.relay_info_list().end(), [&](const RelayInfo& r) {
    return std::any_of(r.dial_info_detail_list().begin(), r.dial_info_detail_list().end(), accept);
  });
}

}  // namespace

std::strong_ordering compare_capabilities(const Capability& a, const Capability& b) {
  return compare_code_bytes(code_bytes(a), code_bytes(b));
}

std::string envelope_version_text(const EnvelopeVersion& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

// CryptoInfo

std::optional<CryptoInfo> CryptoInfo::from_public_key(const PublicKey& key) {
  if (key.kind() == kCryptoKindLMK0) return lmk0(key.value());
  return std::nullopt;
}

CryptoKind CryptoInfo::crypto_kind() const {
  // One variant: LMK0.
  return kCryptoKindLMK0;
}

const BarePublicKey& CryptoInfo::public_key() const { return std::get<LMK0>(v_).public_key; }

std::string CryptoInfo::debug_text() const {
  return crypto_kind().to_string() + " { public_key: " + public_key().debug_text() + " }";
}

std::strong_ordering operator<=>(const CryptoInfo& a, const CryptoInfo& b) {
  if (auto c = a.v_.index() <=> b.v_.index(); c != 0) return c;
  return a.public_key() <=> b.public_key();
}

// RelayKind

std::string_view to_string(RelayKind k) { return k == RelayKind::Outbound ? "Outbound" : "Inbound"; }

std::optional<RelayKind> relay_kind_from_name(std::string_view name) {
  if (name == "Inbound") return RelayKind::Inbound;
  if (name == "Outbound") return RelayKind::Outbound;
  return std::nullopt;
}

// RelayInfo

RelayInfo RelayInfo::create(Timestamp timestamp, std::vector<NodeId> node_ids, ProtocolTypeSet outbound_protocols,
                            AddressTypeSet address_types, std::vector<DialInfoDetail> dial_info_detail_list,
                            RelayKind relay_kind) {
  std::stable_sort(dial_info_detail_list.begin(), dial_info_detail_list.end(), DialInfoDetailNaturalLess{});
  std::erase_if(dial_info_detail_list, [](const DialInfoDetail& d) { return !is_directly_reachable(d.class_); });
  return as_given(timestamp, std::move(node_ids), outbound_protocols, address_types, std::move(dial_info_detail_list),
                  relay_kind);
}

RelayInfo RelayInfo::as_given(Timestamp timestamp, std::vector<NodeId> node_ids, ProtocolTypeSet outbound_protocols,
                              AddressTypeSet address_types, std::vector<DialInfoDetail> dial_info_detail_list,
                              RelayKind relay_kind) {
  RelayInfo r;
  r.timestamp_ = timestamp;
  r.node_ids_ = std::move(node_ids);
  r.outbound_protocols_ = outbound_protocols;
  r.address_types_ = address_types;
  r.dial_info_detail_list_ = std::move(dial_info_detail_list);
  r.relay_kind_ = relay_kind;
  return r;
}

bool RelayInfo::equivalent(const RelayInfo& other) const {
  return node_ids_ == other.node_ids_ && address_types_ == other.address_types_ &&
         outbound_protocols_ == other.outbound_protocols_ && dial_info_detail_list_ == other.dial_info_detail_list_;
}

std::string RelayInfo::debug_text() const {
  return Fields("RelayInfo")
      .field("timestamp", timestamp_)
      .field("node_ids", node_ids_)
      .raw("outbound_protocols", set_text(outbound_protocols_))
      .raw("address_types", set_text(address_types_))
      .field("dial_info_detail_list", dial_info_detail_list_)
      .raw("relay_kind", std::string(to_string(relay_kind_)))
      .finish();
}

bool operator==(const RelayInfo& a, const RelayInfo& b) {
  return a.timestamp_ == b.timestamp_ && a.relay_kind_ == b.relay_kind_ && a.equivalent(b);
}

std::strong_ordering operator<=>(const RelayInfo& a, const RelayInfo& b) {
  if (auto c = a.timestamp_ <=> b.timestamp_; c != 0) return c;
  if (auto c = std::lexicographical_compare_three_way(a.node_ids_.begin(), a.node_ids_.end(), b.node_ids_.begin(),
                                                      b.node_ids_.end());
      c != 0)
    return c;
  if (auto c = a.outbound_protocols_.bits() <=> b.outbound_protocols_.bits(); c != 0) return c;
  if (auto c = a.address_types_.bits() <=> b.address_types_.bits(); c != 0) return c;
  if (auto c = std::lexicographical_compare_three_way(a.dial_info_detail_list_.begin(), a.dial_info_detail_list_.end(),
                                                      b.dial_info_detail_list_.begin(), b.dial_info_detail_list_.end(),
                                                      dial_info_detail_natural_order);
      c != 0)
    return c;
  return a.relay_kind_ <=> b.relay_kind_;
}

// NodeInfo

NodeInfo NodeInfo::create(Timestamp timestamp, std::vector<EnvelopeVersion> envelope_support,
                          std::vector<CryptoInfo> crypto_info_list, std::vector<Capability> capabilities,
                          ProtocolTypeSet outbound_protocols, AddressTypeSet address_types,
                          std::vector<DialInfoDetail> dial_info_detail_list, std::vector<RelayInfo> relay_info_list) {
  std::stable_sort(envelope_support.begin(), envelope_support.end());
  std::stable_sort(crypto_info_list.begin(), crypto_info_list.end());
  std::stable_sort(capabilities.begin(), capabilities.end(),
                   [](const Capability& a, const Capability& b) { return compare_capabilities(a, b) < 0; });
  std::stable_sort(dial_info_detail_list.begin(), dial_info_detail_list.end(), DialInfoDetailNaturalLess{});
  std::stable_sort(relay_info_list.begin(), relay_info_list.end());
  return as_given(timestamp, std::move(envelope_support), std::move(crypto_info_list), std::move(capabilities),
                  outbound_protocols, address_types, std::move(dial_info_detail_list), std::move(relay_info_list));
}

NodeInfo NodeInfo::as_given(Timestamp timestamp, std::vector<EnvelopeVersion> envelope_support,
                            std::vector<CryptoInfo> crypto_info_list, std::vector<Capability> capabilities,
                            ProtocolTypeSet outbound_protocols, AddressTypeSet address_types,
                            std::vector<DialInfoDetail> dial_info_detail_list, std::vector<RelayInfo> relay_info_list) {
  NodeInfo n;
  n.timestamp_ = timestamp;
  n.envelope_support_ = std::move(envelope_support);
  n.crypto_info_list_ = std::move(crypto_info_list);
  n.capabilities_ = std::move(capabilities);
  n.outbound_protocols_ = outbound_protocols;
  n.address_types_ = address_types;
  n.dial_info_detail_list_ = std::move(dial_info_detail_list);
  n.relay_info_list_ = std::move(relay_info_list);
  return n;
}

bool NodeInfo::equivalent(const NodeInfo& other) const {
  return envelope_support_ == other.envelope_support_ && crypto_info_list_ == other.crypto_info_list_ &&
         capabilities_ == other.capabilities_ && outbound_protocols_ == other.outbound_protocols_ &&
         address_types_ == other.address_types_ && dial_info_detail_list_ == other.dial_info_detail_list_ &&
         std::equal(relay_info_list_.begin(), relay_info_list_.end(), other.relay_info_list_.begin(),
                    other.relay_info_list_.end(),
                    [](const RelayInfo& a, const RelayInfo& b) { return a.equivalent(b); });
}

bool operator==(const NodeInfo& a, const NodeInfo& b) {
  return a.timestamp_ == b.timestamp_ && a.relay_info_list_ == b.relay_info_list_ && a.equivalent(b);
}

bool NodeInfo::has_capability(const Capability& code) const {
  return std::find(capabilities_.begin(), capabilities_.end(), code) != capabilities_.end();
}

bool NodeInfo::has_all_capabilities(std::span<const Capability> codes) const {
  return std::all_of(codes.begin(), codes.end(), [&](const Capability& c) { return has_capability(c); });
}

SequenceOrderingSet NodeInfo::orderings_for_filter(const DialInfoFilter& filter) const {
  SequenceOrderingSet out;
  auto add = [&](const std::vector<DialInfoDetail>& list) {
    for (const auto& d : list)
      if (filter.matches(d)) out.insert(sequence_ordering_of(d.dial_info.protocol_type()));
  };
  add(dial_info_detail_list_);
  for (const auto& relay : relay_info_list_) add(relay.dial_info_detail_list());
  return out;
}

bool NodeInfo::has_dial_info_for_sequencing(Sequencing sequencing) const {
  if (sequencing == Sequencing::EnsureOrdered)
    return any_detail_of(*this, [](const DialInfoDetail& d) { return is_ordered(d.dial_info.protocol_type()); });
  return any_detail_of(*this, [](const DialInfoDetail&) { return true; });
}

std::vector<NodeId> NodeInfo::relay_node_ids() const {
  std::vector<NodeId> out;
  for (const auto& relay : relay_info_list_) out.insert(out.end(), relay.node_ids().begin(), relay.node_ids().end());
  return out;
}

bool NodeInfo::shares_ip_block(const NodeInfo& other, std::size_t ip6_prefix_size) const {
  if (ip_blocks_overlap(other, ip6_prefix_size)) return true;
  for (const auto& theirs : other.relay_info_list_) {
    if (ip_blocks_overlap(theirs, ip6_prefix_size)) return true;
    for (const auto& ours : relay_info_list_)
      if (ours.ip_blocks_overlap(theirs, ip6_prefix_size)) return true;
  }
  for (const auto& ours : relay_info_list_)
    if (ours.ip_blocks_overlap(other, ip6_prefix_size)) return true;
  return false;
}

std::string NodeInfo::debug_text() const {
  return Fields("NodeInfo")
      .field("timestamp", timestamp_)
      .raw("envelope_support", envelope_list_text(envelope_support_))
      .field("crypto_info_list", crypto_info_list_)
      .raw("capabilities", capability_list_text(capabilities_))
      .raw("outbound_protocols", set_text(outbound_protocols_))
      .raw("address_types", set_text(address_types_))
      .field("dial_info_detail_list", dial_info_detail_list_)
      .field("relay_info_list", relay_info_list_)
      .finish();
}

std::string NodeInfo::to_text(bool alternate) const {
  if (!alternate) return debug_text();
  std::string out = "timestamp: " + format_timestamp_us(timestamp_) + "\n";
  out += "envelope_support: " + envelope_list_text(envelope_support_) + "\n";
  out += "crypto_info_list: [" + joined(crypto_info_list_, ", ", [](const CryptoInfo& c) { return c.to_string(); });
  out += "]\ncapabilities: " + capability_list_text(capabilities_) + "\n";
  out += "outbound_protocols: " + set_text(outbound_protocols_) + "\n";
  out += "address_types: " + set_text(address_types_) + "\n";
  out += block_text("dial_info_detail_list", dial_info_detail_list_,
                    [](const DialInfoDetail& d) { return d.to_string(); });
  out += "\n";
  out += block_text("relay_info_list", relay_info_list_, [](const RelayInfo& r) { return r.debug_text(); });
  return out;
}

}  // namespace lumerk
