// The route store as the send path sees it: references to this node's
// allocated routes and to imported remote private routes, the look-ups by
// key, the import of a remote route, the route choice for a safety spec,
// the assembly of a reply route and the compilation of a safety route, the
// per-route statistics that a send updates, and the periodic statistics
// rolls. The core registers the routing table's route store behind it.
//
// Locks: each route record has its own statistics lock, taken alone; the
// store's own lock is taken for one look-up at a time. Nothing here waits
// under a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/core_types/typed_group.h"
#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/core_types/values/stats.h"
#include "lumerk_core/net_base/types/address.h"
#include "lumerk_core/routing_table/node_refs/node_ref.h"
#include "lumerk_core/net_base/peers/peer_info.h"
#include "lumerk_core/net_base/routes/direction.h"
#include "lumerk_core/net_base/routes/safety_selection.h"
#include "lumerk_core/rpc_coders/private_safety_route.h"
#include "lumerk_tools/asio.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

// The send statistics of one route, kept per ordering (true: a stream
// transport) under the route record's lock.
class RouteRecordStats {
 public:
  virtual ~RouteRecordStats() = default;
  // One more consecutive failed send for the ordering.
  virtual void record_send_failed(bool ordered) = 0;
  // The ordering's last send becomes `send_ts` and its failure run ends;
  // the route's sent bytes grow by `bytes`.
  virtual void record_sent(bool ordered, Timestamp send_ts, ByteCount bytes) = 0;
};

// One of this node's allocated route sets.
class AllocatedRouteRecord : public RouteRecordStats {
 public:
  // The node ids of the route's hop nodes.
  virtual std::vector<NodeId> hop_node_ids() const = 0;
};

// An imported remote private route.
class RemoteRouteRecord : public RouteRecordStats {
 public:
  // The route of that crypto kind; null when it has none.
  virtual SharedPrivateRoute private_route(CryptoKind kind) const = 0;
  // Adds the bytes to the per-safety-route record of `safety_route_key`
  // (created when missing, made the most recent).
  virtual void record_transfer_sent(const PublicKey& safety_route_key, ByteCount bytes) = 0;
  // One atomic store; no lock.
  virtual void set_last_seen_our_node_info_ts(Timestamp ts) = 0;
};

// A counted hold on an allocated route set.
struct AllocatedRouteRef {
  RouteId set_id;
  PublicKey route_key;
  std::shared_ptr<AllocatedRouteRecord> record;

  // "AllocatedRouteRef { set_id: ..., route_key: ... }"
  std::string debug_text() const;
};

// A counted hold on a remote private route.
struct RemoteRouteRef {
  RouteId set_id;
  PublicKey route_key;
  std::shared_ptr<RemoteRouteRecord> record;

  // "RemoteRouteRef { set_id: ..., route_key: ... }"
  std::string debug_text() const;
};

// "Some(AllocatedRouteRef { ... })" or "None", and the same for remote ones.
std::string debug_text(const std::optional<AllocatedRouteRef>& r);
std::string debug_text(const std::optional<RemoteRouteRef>& r);

// The route set chosen for a safety spec: its key per crypto kind it serves.
struct RouteForSafetySpec {
  PublicKeyGroup public_keys;
  RouteId route_id;
};

// A safety route compiled towards a remote private route: the route to
// carry, the secret of the key agreement with the private route, and the
// node to send to.
struct CompiledRoute {
  std::shared_ptr<const SafetyRoute> safety_route;
  SecretKey secret;
  FilteredNodeRef first_hop;
  // The destination route is one of this node's own allocated routes.
  bool own_private_route = false;
  // The safety hops name their nodes by node id only (always for a stub).
  bool optimized = true;
};
using SharedCompiledRoute = std::shared_ptr<const CompiledRoute>;

// A routed operation that came over one of this node's private routes as
// the route was allocated.
struct ValidatedPrivateRoute {
  // The secret of the route's key.
  SecretKey secret;
  // How a reply goes back: over this route set, with its hop count and
  // stability and the operation's sequencing.
  SafetySpec safety_spec;
};

class RpcRouteStore {
 public:
  virtual ~RpcRouteStore() = default;

  // --- look-ups, each under the store's lock for itself ---
  virtual std::optional<AllocatedRouteRef> get_allocated_route_ref(const PublicKey& key) const = 0;
  // Only a remote route used within the last 300 s; it is touched again.
  virtual std::optional<RemoteRouteRef> get_remote_route_ref(const PublicKey& key) const = 0;
  // The allocated route set holding the key first, else the remote route.
  virtual std::optional<RouteId> get_route_id_for_key(const PublicKey& key) const = 0;
  // Whether the route (ours, or a live remote one) has seen our node info
  // as `own_peer_info` carries it.
  virtual bool private_route_knows_own_node_info(const PublicKey& key, const SharedPeerInfo& own_peer_info) const = 0;

  // --- routes ---
  // Adds the remote route to the cache; refuses one without a first hop
  // ("private route must have first hop").
  virtual APIResult<RouteId> import_remote_private_route(SharedPrivateRoute route) = 0;
  // `no_widening` keeps a short hop count as asked.
  virtual Awaitable<APIResult<RouteForSafetySpec>> get_route_for_safety_spec(CryptoKind kind, SafetySpec spec,
                                                                             DirectionSet directions,
                                                                             std::vector<NodeId> avoid_nodes,
                                                                             bool no_widening) = 0;
  // `optimize` absent: the route set's own choice.
  virtual Awaitable<APIResult<SharedPrivateRoute>> assemble_private_route(PublicKey key,
                                                                          std::optional<bool> optimize) = 0;
  // `safety_route_key`: one of this node's route keys that must serve as
  // the safety route; absent: the store chooses.
  virtual Awaitable<APIResult<SharedCompiledRoute>> compile_safety_route(SafetySelection selection,
                                                                         SharedPrivateRoute private_route,
                                                                         std::optional<PublicKey> safety_route_key) = 0;

  // --- the end of one of this node's private routes ---
  // Whether the operation travelled the allocated route of the key: one
  // valid signature over `data` per hop before the last, the route's first
  // hop first, and the last hop is the sender. None (logged) otherwise.
  virtual Awaitable<std::optional<ValidatedPrivateRoute>> validate_route_signatures(PublicKey private_route_key,
                                                                                    std::vector<Signature> signatures,
                                                                                    std::vector<uint8_t> data,
                                                                                    Sequencing sequencing,
                                                                                    NodeId sender_node_id) = 0;

  // --- statistics rolls: transfers over (last_ts, cur_ts], answers at cur_ts ---
  virtual void roll_transfers(Timestamp last_ts, Timestamp cur_ts) = 0;
  virtual void roll_answers(Timestamp cur_ts) = 0;
};

}  // namespace lumerk
