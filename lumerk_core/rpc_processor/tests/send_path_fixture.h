// A real routing table for the send path's tests: a fixed own identity, a
// manual clock, addresses of 10.0.0.0/8 in the local network and of
// 192.0.2.0/24 in the public internet, entries with peer infos, and doubles
// of the route records, of the route store and of the network hooks.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lumerk_core/routing_table/tests/table_fixture.h"
#include "lumerk_core/rpc_processor/routes/send_path_route_store.h"
#include "lumerk_core/rpc_processor/rpc_neighbours.h"
#include "lumerk_core/rpc_processor/tests/no_route_store.h"

namespace lumerk::testing {

inline std::optional<RoutingDomain> send_path_domain_of(const Address& address) {
  const std::string text = address.to_string();
  if (text.starts_with("10.")) return RoutingDomain::LocalNetwork;
  if (text.starts_with("192.0.2.")) return RoutingDomain::PublicInternet;
  return std::nullopt;
}

inline PublicKey key_of(uint8_t fill) {
  return PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, fill)));
}
inline RouteId route_id_of(uint8_t fill) {
  return RouteId(kCryptoKindLMK0, BareRouteId(std::vector<uint8_t>(32, fill)));
}

struct SendPathTable {
  ScopedManualClock clock;
  std::shared_ptr<OwnPeerInfoDouble> own = std::make_shared<OwnPeerInfoDouble>();
  std::shared_ptr<RoutingTable> rt = make();

  std::shared_ptr<RoutingTable> make() {
    RoutingTableParts parts;
    parts.routing_domain_for_flow = [](const Flow& f) { return send_path_domain_of(f.remote.socket_address.address); };
    auto table = RoutingTable::create(
        {std::make_shared<Crypto>(std::make_shared<ComponentDirectory>()), own, {}, {}, std::move(parts)});
    const auto own_bytes = own_id_bytes();
    table->set_own_identity(
        NodeIdGroup::typed_group_from_value(NodeId(kCryptoKindLMK0, BareNodeId(own_bytes))),
        PublicKeyGroup::typed_group_from_value(PublicKey(kCryptoKindLMK0, BarePublicKey(own_bytes))), {});
    return table;
  }

  // A new entry whose id differs from ours in the first byte by `mask`.
  NodeRef node(uint8_t mask) const { return NodeRef(rt->weak(), TableFixture::add_to(*rt, id_near_own(0, mask))); }

  // A peer info of the node in the domain; `ids` empty lists no id.
  static SharedPeerInfo peer_info(RoutingDomain d, std::vector<NodeId> ids, Timestamp ts,
                                  std::vector<DialInfoDetail> details = {}) {
    NodeIdGroup group;
    for (const NodeId& id : ids) group.typed_group_add(id);
    NodeInfo info =
        NodeInfo::create(ts, {kEnv0}, {}, {}, ProtocolTypeSet::all(), AddressTypeSet::all(), std::move(details), {});
    return std::make_shared<const PeerInfo>(d, std::move(group), std::move(info), std::vector<uint8_t>{1},
                                            std::vector<Signature>{});
  }
  // Installs the node's own peer info (listing its best id) in the domain.
  void give_peer_info(const NodeRef& n, RoutingDomain d, Timestamp ts = 100) const {
    n.operate_mut([&](BucketEntryInner& e) { e.update_signed_node_info(d, peer_info(d, {e.best_node_id()}, ts), 1); });
  }
  static Flow flow(ProtocolType p, std::string_view remote) { return Flow{PeerAddress{p, sa(remote)}, std::nullopt}; }
};

// The send statistics of one route, as the store would keep them.
struct RouteStatsDouble {
  struct PerOrdering {
    std::optional<Timestamp> last_send;
    uint64_t failed_sends = 0;
  };
  mutable std::mutex mutex;
  std::map<bool, PerOrdering> per_ordering;
  ByteCount sent_bytes = 0;

  void failed(bool ordered) {
    std::lock_guard lock(mutex);
    per_ordering[ordered].failed_sends += 1;
  }
  void sent(bool ordered, Timestamp ts, ByteCount bytes) {
    std::lock_guard lock(mutex);
    per_ordering[ordered].last_send = ts;
    per_ordering[ordered].failed_sends = 0;
    sent_bytes += bytes;
  }
};

class AllocatedRouteDouble final : public AllocatedRouteRecord {
 public:
  explicit AllocatedRouteDouble(std::vector<NodeId> hops = {}) : hops_(std::move(hops)) {}
  void record_send_failed(bool ordered) override { stats.failed(ordered); }
  void record_sent(bool ordered, Timestamp ts, ByteCount bytes) override { stats.sent(ordered, ts, bytes); }
  std::vector<NodeId> hop_node_ids() const override { return hops_; }
  RouteStatsDouble stats;

 private:
  std::vector<NodeId> hops_;
};

class RemoteRouteDouble final : public RemoteRouteRecord {
 public:
  explicit RemoteRouteDouble(SharedPrivateRoute route = nullptr) : route_(std::move(route)) {}
  void record_send_failed(bool ordered) override { stats.failed(ordered); }
  void record_sent(bool ordered, Timestamp ts, ByteCount bytes) override { stats.sent(ordered, ts, bytes); }
  SharedPrivateRoute private_route(CryptoKind kind) const override {
    return route_ && route_->public_key.kind() == kind ? route_ : nullptr;
  }
  void record_transfer_sent(const PublicKey& safety_route_key, ByteCount bytes) override {
    std::lock_guard lock(stats.mutex);
    per_safety_route[safety_route_key] += bytes;
  }
  void set_last_seen_our_node_info_ts(Timestamp ts) override { last_seen_our_node_info_ts.store(ts); }

  RouteStatsDouble stats;
  std::map<PublicKey, ByteCount> per_safety_route;  // under stats.mutex
  std::atomic<Timestamp> last_seen_our_node_info_ts{0};

 private:
  SharedPrivateRoute route_;
};

inline AllocatedRouteRef allocated_ref(uint8_t fill, std::shared_ptr<AllocatedRouteDouble> record) {
  return AllocatedRouteRef{route_id_of(fill), key_of(fill), std::move(record)};
}
inline RemoteRouteRef remote_ref(uint8_t fill, std::shared_ptr<RemoteRouteDouble> record) {
  return RemoteRouteRef{route_id_of(fill), key_of(fill), std::move(record)};
}

// A private route of the key with the hops given.
inline SharedPrivateRoute private_route_of(uint8_t key_fill, PrivateRouteHops hops) {
  return std::make_shared<const PrivateRoute>(PrivateRoute{key_of(key_fill), std::move(hops)});
}

// The route store as a test arranges it: imports take routes with a first
// hop; the other operations answer what the test set.
class RouteStoreDouble : public NoRouteStore {
 public:
  APIResult<RouteId> import_remote_private_route(SharedPrivateRoute route) override {
    if (!std::holds_alternative<RouteHop>(route->hops.value))
      return err(LumerkAPIError::invalid_target("private route must have first hop"));
    imported.push_back(route);
    return RouteId(route->public_key.kind(), BareRouteId(route->public_key.value().bytes()));
  }
  std::vector<SharedPrivateRoute> imported;
};

// Network hooks that report nothing, for processors whose tests look at
// what they send.
class QuietNetworkHooks final : public RPCNetworkHooks {
 public:
  void punish_node_id(const NodeId&, PunishmentReason) override {}
  void question_received(RoutingDomain) override {}
  void answer_received(RoutingDomain) override {}
  void record_lost_answer(RoutingDomain, std::vector<NodeId>, Timestamp, const Flow&) override {}
  bool is_offline(RoutingDomain) const override { return false; }
  std::optional<Timestamp> recent_online_ts(RoutingDomain) const override { return std::nullopt; }
};

}  // namespace lumerk::testing
