// Coders of the peer info, a node's signed self-description in one routing
// domain. On the wire it is the bytes of an encoded node info message and
// the node's signatures over exactly those bytes; the node ids, the routing
// domain and the decoded node info are derived on receipt, and a peer info
// is accepted only when its signatures check against the public keys its own
// node info lists.
//
// The check verifies signatures synchronously through the Crypto component:
// whoever decodes outside input runs the whole decode as one CPU-pool job.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/core_types/typed_group.h"
#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/net_base/peers/peer_info.h"
#include "lumerk_core/rpc_coders/lumerk_rpc.capnp.h"
#include "lumerk_core/rpc_coders/peer_info_routing.h"
#include "lumerk_core/rpc_coders/rpc_error.h"

namespace lumerk {

// Reads the message bytes and at most MAX_CRYPTO_KINDS signatures (a
// signature of a kind already present replaces the earlier one), then runs
// verify_peer_info with the routing table and Crypto component of the
// context's registry. No peer info: Ignore; an API error of the check:
// Protocol "can't create peerinfo from wire: " and its text.
RPCResult<PeerInfo> decode_peer_info(const OperationDecodeContext& context, wire::PeerInfo::Reader reader);
// The same, shared. The last peer infos read are kept by their exact bytes
// (the node info message and the signatures): bytes read before are not
// read again, but their checks are made again (the signatures through the
// verified-signature cache, the routing domain and the node ids with the
// routing table as it is now), and the peer info kept is handed out again
// when they come out as they did for it.
RPCResult<SharedPeerInfo> decode_shared_peer_info(const OperationDecodeContext& context, wire::PeerInfo::Reader reader);

// Writes the stored message bytes unchanged (the node info is never encoded
// again here) and the signatures in stored order.
RPCResult<void> encode_peer_info(const PeerInfo& peer_info, wire::PeerInfo::Builder builder);

// The peer info the message bytes and signatures describe, received in
// `received_in`. Nothing when no key's signature verified or no routing
// domain takes the node info; an API error for an unreadable message, a
// refused node info, no or too many public keys, a signature that does not
// verify ("invalid signature for node info") or a node id failure.
// Signatures of unsupported kinds take no part and are kept.
APIResult<std::optional<PeerInfo>> verify_peer_info(const PeerInfoRoutingTable& routing_table, const Crypto& crypto,
                                                    RoutingDomain received_in, std::span<const uint8_t> message,
                                                    const SignatureGroup& signatures);

}  // namespace lumerk
