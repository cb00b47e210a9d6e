// Coders of the node info a node describes itself with, of its crypto info
// and relay info elements, and of the protocol-type and address-type sets
// they carry.
//
// A set travels as a List(UInt32) of one code per member, in increasing
// order of the members' numbers (UDP, TCP, WS; IPV6, IPV4). Reading sets the
// member of each listed code in any order; an unknown code is skipped and a
// repeated one changes nothing.
//
// The count limits apply to received node infos only. Inside a list an
// element that fails with Ignore is dropped and the rest survives; a relay
// info with an unknown kind or without node ids therefore disappears from
// the node info. The decoders run inside a wire_boundary (wire_message.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lumerk_core/net_base/types/address.h"
#include "lumerk_core/net_base/types/protocol_type.h"
#include "lumerk_core/net_base/peers/node_info.h"
#include "lumerk_core/rpc_coders/lumerk_rpc.capnp.h"
#include "lumerk_core/rpc_coders/rpc_error.h"
#include "lumerk_core/rpc_coders/typed_key_coder.h"

namespace lumerk {

inline constexpr std::size_t MAX_ENVELOPE_VERSIONS = 16;
inline constexpr std::size_t MAX_CRYPTO_KINDS = 3;
inline constexpr std::size_t MAX_CAPABILITIES = 64;

inline constexpr uint32_t kEnvelopeVersionCodeENV0 = fourcc("ENV0");
inline constexpr uint32_t kRelayKindInboundCode = fourcc("rkIB");
inline constexpr uint32_t kRelayKindOutboundCode = fourcc("rkOB");

// A capability code as a four-character code on the wire, and back.
uint32_t capability_to_wire(const Capability& c);
Capability capability_from_wire(uint32_t code);

// The codes of a set's members in list order, and the set of a code list.
std::vector<uint32_t> protocol_type_set_codes(ProtocolTypeSet set);
ProtocolTypeSet protocol_type_set_from_codes(std::span<const uint32_t> codes);
std::vector<uint32_t> address_type_set_codes(AddressTypeSet set);
AddressTypeSet address_type_set_from_codes(std::span<const uint32_t> codes);

// Writes every field of `builder`, which the caller allocated as (1, 7);
// relay infos are written here too.
RPCResult<void> encode_node_info(const NodeInfo& node_info, wire::NodeInfo::Builder builder);
// Reads the fields in wire order; the first failure ends the decode. The
// result is built by NodeInfo::create, which sorts its lists.
RPCResult<NodeInfo> decode_node_info(wire::NodeInfo::Reader reader);
// Only directly reachable dial info details are kept. The relay kind is
// looked at after the lists.
RPCResult<RelayInfo> decode_relay_info(wire::RelayInfo::Reader reader);

}  // namespace lumerk
