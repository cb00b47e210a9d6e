#include "lumerk_core/rpc_coders/node_info_coder.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "lumerk_core/rpc_coders/address_coder.h"
#include "lumerk_core/rpc_coders/dial_info_coder.h"
#include "lumerk_core/rpc_coders/wire_message.h"

namespace lumerk {

namespace {

constexpr std::array<ProtocolType, 3> kProtocolTypesInOrder = {ProtocolType::UDP, ProtocolType::TCP, ProtocolType::WS};
constexpr std::array<AddressType, 2> kAddressTypesInOrder = {AddressType::IPV6, AddressType::IPV4};

constexpr uint32_t four_bytes_to_wire(const std::array<uint8_t, 4>& b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}
constexpr std::array<uint8_t, 4> four_bytes_from_wire(uint32_t code) {
  return {static_cast<uint8_t>(code >> 24), static_cast<uint8_t>(code >> 16), static_cast<uint8_t>(code >> 8),
          static_cast<uint8_t>(code)};
}

// One code per member, in the members' order.
template <class Set, class E, std::size_t N, std::size_t M>
std::vector<uint32_t> set_codes(Set set, const std::array<E, N>& order,
                                const std::array<std::pair<E, uint32_t>, M>& table) {
  std::vector<uint32_t> out;
  for (const E member : order)
    if (set.contains(member)) out.push_back(detail::code_of(table, member));
  return out;
}

// Unknown codes are skipped; a repeated one changes nothing.
template <class Set, class E, std::size_t M>
Set set_from_codes(std::span<const uint32_t> codes, const std::array<std::pair<E, uint32_t>, M>& table) {
  Set set;
  for (const uint32_t code : codes)
    if (const auto member = detail::value_of(table, code)) set.insert(*member);
  return set;
}

template <class InitList>
void write_codes(const std::vector<uint32_t>& codes, InitList init) {
  auto list = init(static_cast<unsigned>(codes.size()));
  for (unsigned i = 0; i < codes.size(); ++i) list.set(i, codes[i]);
}

RPCResult<std::vector<uint32_t>> read_codes(bool present, capnp::List<uint32_t>::Reader list, const char* missing) {
  if (!present) return err(RPCError::ignore(missing));
  return read_u32_list(list);
}

template <class T, class Element, class Decode>
RPCResult<std::vector<T>> decode_list_dropping_ignored(typename capnp::List<Element>::Reader list, Decode decode) {
  std::vector<T> out;
  out.reserve(list.size());
  for (auto element : list) {
    auto value = decode(element);
    if (value)
      out.push_back(std::move(*value));
    else if (!value.error().is_ignore())
      return err(std::move(value.error()));
  }
  return out;
}

// The outbound protocols, address types and dial info details of a node
// info or relay info (the same fields in both).
template <class Holder, class Builder>
RPCResult<void> encode_reachability(const Holder& holder, Builder builder, const char* too_many_details) {
  write_codes(protocol_type_set_codes(holder.outbound_protocols()),
              [&](unsigned n) { return builder.initOutboundProtocols(n); });
  write_codes(address_type_set_codes(holder.address_types()), [&](unsigned n) { return builder.initAddressTypes(n); });
  const auto& details = holder.dial_info_detail_list();
  auto count = count_to_u32(details.size(), RPCErrorKind::Protocol, too_many_details);
  if (!count) return err(std::move(count.error()));
  auto list = builder.initDialInfoDetailList(*count);
  for (unsigned i = 0; i < *count; ++i)
    if (auto r = encode_dial_info_detail(details[i], list[i]); !r) return r;
  return {};
}

RPCResult<void> encode_relay_info(const RelayInfo& relay, wire::RelayInfo::Builder builder) {
  builder.setTimestamp(relay.timestamp());
  auto id_count = count_to_u32(relay.node_ids().size(), RPCErrorKind::Protocol, "too many node ids in relay info");
  if (!id_count) return err(std::move(id_count.error()));
  auto ids = builder.initNodeIds(*id_count);
  for (unsigned i = 0; i < *id_count; ++i) encode_typed_key(relay.node_ids()[i], ids[i]);
  if (auto r = encode_reachability(relay, builder, "too many dial info details in relay info"); !r) return r;
  builder.setRelayKind(relay.relay_kind() == RelayKind::Inbound ? kRelayKindInboundCode : kRelayKindOutboundCode);
  return {};
}

RPCResult<std::vector<EnvelopeVersion>> decode_envelope_support(wire::NodeInfo::Reader reader) {
  auto codes = read_codes(reader.hasEnvelopeSupport(), reader.getEnvelopeSupport(), "missing envelope_support");
  if (!codes) return err(std::move(codes.error()));
  if (codes->empty()) return err(RPCError::ignore("es_reader length < 1"));
  if (codes->size() > MAX_ENVELOPE_VERSIONS) return err(RPCError::ignore("es_reader length > MAX_ENVELOPE_VERSIONS"));
  std::vector<EnvelopeVersion> out;
  for (const uint32_t code : *codes) {
    if (code != kEnvelopeVersionCodeENV0) continue;
    const EnvelopeVersion version = four_bytes_from_wire(code);
    if (std::find(out.begin(), out.end(), version) != out.end())
      return err(RPCError::protocol("duplicate envelope versions"));
    out.push_back(version);
  }
  return out;
}

RPCResult<std::vector<CryptoInfo>> decode_crypto_info_list(wire::NodeInfo::Reader reader) {
  if (!reader.hasCryptoInfoList()) return err(RPCError::ignore("missing crypto_info_list"));
  const auto list = reader.getCryptoInfoList();
  if (list.size() < 1) return err(RPCError::ignore("cs_reader length < 1"));
  if (list.size() > MAX_CRYPTO_KINDS) return err(RPCError::ignore("cs_reader length > MAX_CRYPTO_KINDS"));
  std::vector<CryptoInfo> out;
  for (const auto element : list) {
    // A data section without the whole kind code names no kind.
    if (capnp::AnyStruct::Reader(element).getDataSection().size() < 4) continue;
    const CryptoKind kind = crypto_kind_from_wire(element.getKind());
    if (kind != kCryptoKindLMK0) continue;
    std::vector<uint8_t> key;
    if (!element.getDetail().isNull()) {
      const auto detail = element.getDetail().getAs<wire::CryptoInfoLMK0>();
      if (detail.hasPublicKey()) {
        const auto bytes = bytes_of(detail.getPublicKey());
        key.assign(bytes.begin(), bytes.end());
      }
    }
    if (std::any_of(out.begin(), out.end(), [&](const CryptoInfo& c) { return c.crypto_kind() == kind; }))
      return err(RPCError::protocol("duplicate crypto kind"));
    out.push_back(CryptoInfo::lmk0(BarePublicKey(std::move(key))));
  }
  return out;
}

RPCResult<std::vector<Capability>> decode_capabilities(wire::NodeInfo::Reader reader) {
  auto codes = read_codes(reader.hasCapabilities(), reader.getCapabilities(), "missing capabilities");
  if (!codes) return err(std::move(codes.error()));
  if (codes->size() > MAX_CAPABILITIES) return err(RPCError::ignore("cap_reader length > MAX_CAPABILITIES"));
  std::vector<Capability> out;
  out.reserve(codes->size());
  for (const uint32_t code : *codes) out.push_back(capability_from_wire(code));
  return out;
}

// The fields a node info and a relay info share, read in this order.
struct Reachability {
  ProtocolTypeSet outbound_protocols;
  AddressTypeSet address_types;
  std::vector<DialInfoDetail> details;
};

template <class Reader>
RPCResult<Reachability> decode_reachability(Reader reader) {
  auto protocols =
      read_codes(reader.hasOutboundProtocols(), reader.getOutboundProtocols(), "missing outbound_protocols");
  if (!protocols) return err(std::move(protocols.error()));
  auto address_types = read_codes(reader.hasAddressTypes(), reader.getAddressTypes(), "missing address_types");
  if (!address_types) return err(std::move(address_types.error()));
  if (!reader.hasDialInfoDetailList()) return err(RPCError::ignore("missing dial_info_detail_list"));
  auto details = decode_list_dropping_ignored<DialInfoDetail, wire::DialInfoDetail>(reader.getDialInfoDetailList(),
                                                                                    decode_dial_info_detail);
  if (!details) return err(std::move(details.error()));
  return Reachability{protocol_type_set_from_codes(*protocols), address_type_set_from_codes(*address_types),
                      std::move(*details)};
}

}  // namespace

uint32_t capability_to_wire(const Capability& c) {
  std::array<uint8_t, 4> b{};
  std::copy(c.code.begin(), c.code.end(), b.begin());
  return four_bytes_to_wire(b);
}
Capability capability_from_wire(uint32_t code) {
  const auto b = four_bytes_from_wire(code);
  Capability c;
  std::copy(b.begin(), b.end(), c.code.begin());
  return c;
}

std::vector<uint32_t> protocol_type_set_codes(ProtocolTypeSet set) {
  return set_codes(set, kProtocolTypesInOrder, kProtocolTypeCodes);
}

ProtocolTypeSet protocol_type_set_from_codes(std::span<const uint32_t> codes) {
  return set_from_codes<ProtocolTypeSet>(codes, kProtocolTypeCodes);
}

std::vector<uint32_t> address_type_set_codes(AddressTypeSet set) {
  return set_codes(set, kAddressTypesInOrder, kAddressTypeCodes);
}

AddressTypeSet address_type_set_from_codes(std::span<const uint32_t> codes) {
  return set_from_codes<AddressTypeSet>(codes, kAddressTypeCodes);
}

RPCResult<void> encode_node_info(const NodeInfo& node_info, wire::NodeInfo::Builder builder) {
  builder.setTimestamp(node_info.timestamp());

  const auto& versions = node_info.envelope_support();
  auto es = builder.initEnvelopeSupport(static_cast<unsigned>(versions.size()));
  for (unsigned i = 0; i < versions.size(); ++i) es.set(i, four_bytes_to_wire(versions[i]));

  const auto& crypto_infos = node_info.crypto_info_list();
  auto crypto_count = count_to_u32(crypto_infos.size(), RPCErrorKind::Protocol, "too many crypto info in node info");
  if (!crypto_count) return err(std::move(crypto_count.error()));
  auto cs = builder.initCryptoInfoList(*crypto_count);
  for (unsigned i = 0; i < *crypto_count; ++i) {
    // LMK0 is the only variant.
    cs[i].setKind(crypto_kind_to_wire(crypto_infos[i].crypto_kind()));
    cs[i].getDetail().initAs<wire::CryptoInfoLMK0>().setPublicKey(data_of(crypto_infos[i].public_key().bytes()));
  }

  const auto& capabilities = node_info.capabilities();
  auto caps = builder.initCapabilities(static_cast<unsigned>(capabilities.size()));
  for (unsigned i = 0; i < capabilities.size(); ++i) caps.set(i, capability_to_wire(capabilities[i]));

  if (auto r = encode_reachability(node_info, builder, "too many dial info details in node info"); !r) return r;

  const auto& relays = node_info.relay_info_list();
  auto relay_count = count_to_u32(relays.size(), RPCErrorKind::Protocol, "too many relay info in node info");
  if (!relay_count) return err(std::move(relay_count.error()));
  auto relay_list = builder.initRelayInfoList(*relay_count);
  for (unsigned i = 0; i < *relay_count; ++i)
    if (auto r = encode_relay_info(relays[i], relay_list[i]); !r) return r;
  return {};
}

RPCResult<NodeInfo> decode_node_info(wire::NodeInfo::Reader reader) {
  const Timestamp timestamp = reader.getTimestamp();
  auto envelope_support = decode_envelope_support(reader);
  if (!envelope_support) return err(std::move(envelope_support.error()));
  auto crypto_info_list = decode_crypto_info_list(reader);
  if (!crypto_info_list) return err(std::move(crypto_info_list.error()));
  auto capabilities = decode_capabilities(reader);
  if (!capabilities) return err(std::move(capabilities.error()));
  auto reachability = decode_reachability(reader);
  if (!reachability) return err(std::move(reachability.error()));
  if (!reader.hasRelayInfoList()) return err(RPCError::ignore("missing relay_info_list"));
  auto relays = decode_list_dropping_ignored<RelayInfo, wire::RelayInfo>(reader.getRelayInfoList(), decode_relay_info);
  if (!relays) return err(std::move(relays.error()));
  return NodeInfo::create(timestamp, std::move(*envelope_support), std::move(*crypto_info_list),
                          std::move(*capabilities), reachability->outbound_protocols, reachability->address_types,
                          std::move(reachability->details), std::move(*relays));
}

RPCResult<RelayInfo> decode_relay_info(wire::RelayInfo::Reader reader) {
  const Timestamp timestamp = reader.getTimestamp();
  if (!reader.hasNodeIds()) return err(RPCError::ignore("missing node_ids"));
  auto node_ids = decode_typed_key_group<NodeId>(reader.getNodeIds());
  if (!node_ids) return err(std::move(node_ids.error()));
  if (node_ids->empty()) return err(RPCError::ignore("no node ids for relay"));
  // RelayInfo::create keeps only the directly reachable details.
  auto reachability = decode_reachability(reader);
  if (!reachability) return err(std::move(reachability.error()));
  RelayKind relay_kind;
  switch (reader.getRelayKind()) {
    case kRelayKindInboundCode: relay_kind = RelayKind::Inbound; break;
    case kRelayKindOutboundCode: relay_kind = RelayKind::Outbound; break;
    default: return err(RPCError::ignore("unsupported relay kind"));
  }
  return RelayInfo::create(timestamp, std::move(node_ids->items), reachability->outbound_protocols,
                           reachability->address_types, std::move(reachability->details), relay_kind);
}

}  // namespace lumerk
