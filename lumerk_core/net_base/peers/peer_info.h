// The signed description of a node in one routing domain: the node's ids,
// its node info, the node info's encoded bytes exactly as they were signed,
// and the signatures over those bytes. Built once and then shared
// (`SharedPeerInfo`) and never changed: a change is a new peer info. Whoever
// builds one from received bytes checks the signatures first; nothing here
// checks them or encodes the node info again.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lumerk_core/core_types/typed_group.h"
#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/net_base/types/routing_domain_sets.h"
#include "lumerk_core/net_base/peers/node_info.h"

namespace lumerk {

class PeerInfoRoutingTable;

struct PeerInfo {
 public:
  PeerInfo(RoutingDomain routing_domain, NodeIdGroup node_ids, NodeInfo node_info,
           std::vector<uint8_t> node_info_message, std::vector<Signature> signatures)
      : routing_domain_(routing_domain),
        node_ids_(std::move(node_ids)),
        node_info_(std::move(node_info)),
        node_info_message_(std::move(node_info_message)),
        signatures_(std::move(signatures)) {}

  // The unsigned peer info of a node info (a peer learnt from a bootstrap
  // record): the node info encoded into a message of its own, the node ids
  // of its public keys, no signatures. An internal error when the node info
  // lists no public key or more than three. Defined with the peer-info
  // coders (lumerk_rpc_coders), which own the node info's wire form.
  static APIResult<PeerInfo> new_unsigned(const PeerInfoRoutingTable& routing_table, RoutingDomain routing_domain,
                                          NodeInfo node_info);

  // The routing domain the description is valid in.
  RoutingDomain routing_domain() const { return routing_domain_; }
  // At most one id per crypto kind.
  const NodeIdGroup& node_ids() const { return node_ids_; }
  const NodeInfo& node_info() const { return node_info_; }
  // The encoded node info, byte for byte as signed.
  const std::vector<uint8_t>& node_info_message() const { return node_info_message_; }
  const std::vector<Signature>& signatures() const { return signatures_; }

  // "routing_domain: PublicInternet\nnode_ids: [LMK0:...]\nnode_info:\n"
  // and the node info's text (plain or alternate), indented.
  std::string to_text(bool alternate = false) const;
  // "PeerInfo { routing_domain: ..., node_ids: [...], node_info: NodeInfo
  // {...}, len(node_info_message): 120, signatures: [...] }"
  std::string debug_text() const;

  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;

 private:
  RoutingDomain routing_domain_;
  NodeIdGroup node_ids_;
  NodeInfo node_info_;
  std::vector<uint8_t> node_info_message_;
  std::vector<Signature> signatures_;
};

using SharedPeerInfo = std::shared_ptr<const PeerInfo>;

}  // namespace lumerk
