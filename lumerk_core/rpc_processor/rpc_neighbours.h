// What the RPC processor needs of its neighbours, each as a narrow
// interface: the routing table (look-up and registration of senders, and
// the node references they give), the network manager (punishment of a
// sender, the online detector), and the route store's statistics of routed
// messages. The real components implement them; tests use doubles.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/net_base/address_filter/punishment.h"
#include "lumerk_core/network_manager/envelopes/services.h"
#include "lumerk_core/net_base/types/protocol_type.h"
#include "lumerk_core/net_base/types/routing_domain_sets.h"
#include "lumerk_core/net_base/peers/peer_info.h"
#include "lumerk_core/rpc_coders/operations/operation.h"
#include "lumerk_core/rpc_coders/rpc_error.h"
#include "lumerk_core/rpc_processor/answers/message_header.h"
#include "lumerk_tools/network_result.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/result.h"

namespace lumerk {

// A reference to a routing-table entry, as received-message processing and
// the reply wait use it. Each call takes the entry's lock for itself.
class RPCNodeRef {
 public:
  virtual ~RPCNodeRef() = default;
  virtual NodeId best_node_id() const = 0;
  virtual std::optional<RoutingDomain> best_routing_domain() const = 0;
  // The previous value when the stored one changed, else nothing.
  virtual std::optional<Timestamp> set_seen_our_node_info_ts(RoutingDomain domain, Timestamp ts) const = 0;
  virtual void stats_question_rcvd(Timestamp ts, uint64_t bytes, AddressType address_type,
                                   ProtocolType protocol_type) const = 0;
  virtual void stats_answer_rcvd(Timestamp send_ts, Timestamp recv_ts, uint64_t bytes, AddressType address_type,
                                 ProtocolType protocol_type) const = 0;
  virtual std::string to_string() const = 0;

  // --- the lost-answer accounting of a question sent straight to the node ---
  // The answer to the question sent at `send_ts` over that transport did
  // not come.
  virtual void stats_question_lost(AddressType address_type, ProtocolType protocol_type, Timestamp send_ts) const = 0;
  // When the node was last heard from, if ever.
  virtual std::optional<Timestamp> last_seen_ts() const = 0;
  virtual bool is_reliable(Timestamp cur_ts) const = 0;
  // Forgets the node's remembered flows that the reference lets through.
  virtual void clear_last_flows() const = 0;
};
using RPCNodeRefPtr = std::shared_ptr<const RPCNodeRef>;

class RPCRoutingTable {
 public:
  virtual ~RPCRoutingTable() = default;
  // None for a node the table does not know; an error otherwise.
  virtual Result<std::optional<RPCNodeRefPtr>, std::string> lookup_node_ref(const NodeId& id) = 0;
  // Registers or refreshes the node under the peer info's routing domain.
  virtual Result<RPCNodeRefPtr, std::string> register_node_with_peer_info(SharedPeerInfo peer_info,
                                                                          bool allow_invalid) = 0;
  // This node's own public key of the kind, none for a kind it lacks.
  virtual std::optional<PublicKey> own_public_key(CryptoKind kind) const = 0;
};

class RPCNetworkHooks {
 public:
  virtual ~RPCNetworkHooks() = default;
  virtual void punish_node_id(const NodeId& id, PunishmentReason reason) = 0;
  // A question or statement arrived in the domain (the online detector).
  virtual void question_received(RoutingDomain domain) = 0;

  // --- the online detector, for the reply wait ---
  virtual void answer_received(RoutingDomain domain) = 0;
  // The nodes that did not answer a question sent at `send_ts` on `flow`.
  virtual void record_lost_answer(RoutingDomain domain, std::vector<NodeId> node_ids, Timestamp send_ts,
                                  const Flow& flow) = 0;
  virtual bool is_offline(RoutingDomain domain) const = 0;
  virtual std::optional<Timestamp> recent_online_ts(RoutingDomain domain) const = 0;
};

// Statistics of our routes and the remote ones a routed message used.
class RPCRouteStats {
 public:
  virtual ~RPCRouteStats() = default;
  virtual void record_question_received(const PublicKey& route, Timestamp ts, uint64_t bytes, bool ordered) = 0;
};

// The decoded message, moved whole into its one consumer.
struct RPCMessage {
  MessageHeader header;
  RPCOperation operation;
  std::optional<PublicKey> signer;
  // Direct messages whose sender the routing table knows (or just
  // registered) only.
  RPCNodeRefPtr opt_sender_nr;
};

}  // namespace lumerk
