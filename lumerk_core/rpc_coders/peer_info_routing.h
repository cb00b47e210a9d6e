// What the peer-info coders need of the routing table, and the decode
// context every decoder of a received operation is handed.
//
// The routing table component implements PeerInfoRoutingTable and registers
// itself under that type in the core's component directory, where the
// decoders look it up beside the Crypto component.
#pragma once

#include <memory>
#include <optional>

#include "lumerk_core/crypto/component_directory.h"
#include "lumerk_core/typed_keys/crypto_kind.h"
#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/net_base/types/routing_domain_sets.h"

namespace lumerk {

class NodeInfo;

class PeerInfoRoutingTable {
 public:
  virtual ~PeerInfoRoutingTable() = default;

  // The routing domain a node info received in `received_in` belongs to:
  // the first domain, LocalNetwork before PublicInternet, in which the node
  // info is valid and which accepts peer infos received in `received_in`
  // (PublicInternet accepts both domains, LocalNetwork only itself).
  virtual std::optional<RoutingDomain> routing_domain_for_received_node_info(RoutingDomain received_in,
                                                                             const NodeInfo& node_info) const = 0;
  // The node id of a public key: a 32-byte key is its own node id,
  // otherwise the start of the key's hash by its crypto system.
  virtual APIResult<NodeId> generate_node_id_hash(const PublicKey& key) const = 0;
  // This node's public key of `kind`; nothing for a kind it has no key of.
  virtual std::optional<PublicKey> public_key(CryptoKind kind) const = 0;
};

// Built once per received message and passed unchanged through every
// decoder of its operation.
struct OperationDecodeContext {
  // Where the routing table (as PeerInfoRoutingTable) and the Crypto
  // component are found.
  ComponentDirectoryHandle registry;
  // The routing domain the message arrived in.
  RoutingDomain routing_domain;
};

}  // namespace lumerk
