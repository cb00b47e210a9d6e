// The node's own signed peer info of a routing domain: built from the
// domain's common state (its dial info, network configuration and the relays
// of its current relay compilation), signed with the node's own key pair and
// cached by the domain's detail until the next change.
//
// Signing never runs on a runtime thread: a build asked for on one hands the
// signing to the CPU pool and waits for it there.
#pragma once

#include <span>
#include <vector>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/net_base/peers/peer_info.h"
#include "lumerk_core/routing_table/routing_domains/routing_domain_detail.h"
#include "lumerk_core/routing_table/routing_table.h"

namespace lumerk {

// The one envelope version the node announces.
inline constexpr EnvelopeVersion kOwnEnvelopeVersion = {'E', 'N', 'V', '0'};

// One signature per LMK0 key pair over `message`, in key-pair order; pairs of
// other kinds are skipped. The first signing error is returned.
APIResult<std::vector<Signature>> generate_signatures(const Crypto& crypto, std::span<const uint8_t> message,
                                                      std::span<const KeyPair> key_pairs);

// The peer info of `node_info` in `domain`, signed with the secret keys of
// the public keys its crypto info list names. Internal errors: "no public
// keys for peer info (<domain>)", "too many public keys for peer info
// (<domain>): ..." and "secret key not found for public key: <key>"; an
// encoding, signing or node-id error is returned as it is.
APIResult<PeerInfo> sign_peer_info(const RoutingTable& routing_table, const Crypto& crypto, RoutingDomain domain,
                                   const SecretKeyGroup& secret_keys, NodeInfo node_info);

// The node info the node describes itself with in the domain of `common`
// at `timestamp`: relays without a peer info in the domain are left out
// (with a debug line), a relay's details are those recorded in the
// compilation cut to the directly reachable ones, "ENV0", one crypto info per
// own public key, the domain's capabilities, outbound protocols, address
// types and dial info details.
NodeInfo own_node_info(const RoutingTable& routing_table, const RoutingDomainDetailCommon& common, Timestamp timestamp);

// The builder a domain's detail caches its own peer info with: the node info
// at the next monotonic timestamp, signed. The routing table and Crypto
// components are looked up in the registry of `common`; a missing one, or a
// failure to sign, stops the program ("our own peerinfo should never fail").
SharedPeerInfo build_own_peer_info(const RoutingDomainDetailCommon& common);

}  // namespace lumerk
