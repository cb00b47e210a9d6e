// How and when a received RPC message arrived: directly in an envelope, at
// the end of the sender's safety route, or through one of this node's
// private routes. The enqueue operations build the header; the decoding,
// the signature check and the reply wait read it.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "lumerk_core/envelope_format/envelope/envelope.h"
#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/network_manager/envelopes/services.h"
#include "lumerk_core/net_base/types/protocol_type.h"
#include "lumerk_core/net_base/types/routing_domain_sets.h"
#include "lumerk_core/net_base/types/sequencing.h"
#include "lumerk_core/net_base/types/shared_bytes.h"
#include "lumerk_core/net_base/routes/safety_spec.h"
#include "lumerk_core/rpc_coders/peer_info_routing.h"
#include "lumerk_core/rpc_coders/rpc_error.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

// The envelope a message came in, the node that delivered it (narrowed to
// exactly `routing_domain`), the flow it travelled on and the domain.
struct RPCMessageHeaderDetailDirect {
  EnvelopeENV0 envelope;
  FilteredNetworkNodeRef sender_noderef;
  Flow flow;
  RoutingDomain routing_domain = RoutingDomain::PublicInternet;
};

// At the end of the sender's safety route; `direct` is the last hop.
struct RPCMessageHeaderDetailSafetyRouted {
  RPCMessageHeaderDetailDirect direct;
  PublicKey remote_safety_route;
  Sequencing sequencing = Sequencing::PreferUnordered;
  uint64_t route_op_id = 0;
};

// Over the sender's safety route, then one of this node's private routes.
struct RPCMessageHeaderDetailPrivateRouted {
  RPCMessageHeaderDetailDirect direct;
  PublicKey remote_safety_route;
  PublicKey private_route;
  SafetySpec safety_spec;
  uint64_t route_op_id = 0;
};

struct RPCMessageHeaderDetail {
  std::variant<RPCMessageHeaderDetailDirect, RPCMessageHeaderDetailSafetyRouted, RPCMessageHeaderDetailPrivateRouted>
      value;

  // The detail itself for Direct, else its `direct` field.
  const RPCMessageHeaderDetailDirect& direct() const;
  // "Direct", "SafetyRouted" or "PrivateRouted".
  std::string_view desc() const;
};

struct MessageHeader {
  Timestamp timestamp = 0;  // of the enqueue, on the monotonic clock
  uint64_t body_len = 0;
  RPCMessageHeaderDetail detail;

  // The node that handed the message to this node: for a routed message the
  // last hop, not the route's owner.
  NodeId direct_sender_node_id() const;
  RoutingDomain routing_domain() const { return detail.direct().routing_domain; }
};

using RPCMessageData = SharedBytes;

// A queued message, not yet decoded.
struct ReceivedRPCMessage {
  MessageHeader header;
  RPCMessageData data;
};

// The key a received operation must have been signed for: this node's own
// key of the envelope's crypto kind when it was addressed to the node
// (directly or at the end of a safety route), the private route's key when
// it came over one of this node's private routes. No key of that kind:
// Ignore "no node key of kind " and the kind.
RPCResult<PublicKey> target_key_of_header(const MessageHeader& header, const PeerInfoRoutingTable& routing_table);

}  // namespace lumerk
