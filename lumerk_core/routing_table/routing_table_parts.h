// The parts of the routing table component that other modules fill in: the
// routing-domain controllers, the save and load of the table. Each is
// optional; without it the table does without (no controller, nothing saved
// or loaded).
// Also the smaller records the table keeps for its neighbours: the recent
// peers and the last health pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/core_types/error_report.h"
#include "lumerk_core/net_base/support/lru_map.h"
#include "lumerk_core/net_base/types/contact_method.h"
#include "lumerk_core/net_base/types/dial_info.h"
#include "lumerk_core/net_base/types/dial_info_filter.h"
#include "lumerk_core/net_base/types/protocol_type.h"
#include "lumerk_core/net_base/types/routing_domain_sets.h"
#include "lumerk_core/routing_table/buckets/bucket_entry_state.h"
#include "lumerk_core/routing_table/contact_method_request.h"
#include "lumerk_core/routing_table/node_refs/node_ref.h"
#include "lumerk_core/net_base/peers/peer_info.h"
#include "lumerk_core/routing_table/routing_table_health.h"
#include "lumerk_core/table_store/table_db.h"
#include "lumerk_tools/asio.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/result.h"
#include "lumerk_tools/stop_token.h"
#include "lumerk_tools/unbounded_queue.h"

namespace lumerk {

class RoutingTable;
struct PingValidationBatch;

// A relay of a domain's current relay compilation, with the dial infos on
// which this node reaches it.
struct RelayDialInfos {
  NodeRef node;
  std::vector<DialInfo> dial_infos;
};

// What the table holds of one routing domain's controller.
class DomainController {
 public:
  virtual ~DomainController() = default;
  virtual RoutingDomain routing_domain() const = 0;
};
using SharedDomainController = std::shared_ptr<DomainController>;

// What registration asks of the routing domains: where a peer info is
// valid, which arrivals a domain takes peer infos from, this node's own
// current peer info, the relays in use and their republication; and what
// contact-method resolution asks through the table: a domain's candidate
// list. The routing domains implement it.
class RoutingTableDomains {
 public:
  virtual ~RoutingTableDomains() = default;
  // The domains whose detail accepts every dial info detail of the node
  // info and of its relays, with at least one in all.
  virtual RoutingDomainSet routing_domains_for_peer_info(const NodeInfo& node_info) const = 0;
  // The domains a message may have arrived in for the domain to take the
  // sender's peer info (PublicInternet: both, LocalNetwork: itself).
  virtual RoutingDomainSet peer_info_source_domains(RoutingDomain domain) const = 0;
  // This node's own peer info in the domain as it would be published now;
  // none without one.
  virtual SharedPeerInfo current_peer_info(RoutingDomain domain) const = 0;
  // The node ids of the relays of the domain's current relay compilation.
  virtual std::vector<NodeIdGroup> relay_node_ids(RoutingDomain domain) const = 0;
  // The same relays, in list order, with their dial infos (the connection
  // manager keeps their connections).
  virtual std::vector<RelayDialInfos> relay_dial_infos(RoutingDomain domain) const = 0;
  // Drops the domain's cached own peer info and publishes it again. Called
  // with none of the table's locks held.
  virtual void republish_peer_info(RoutingDomain domain) = 0;
  // This node's own dial info details in the domain, in their stored order.
  virtual std::vector<DialInfoDetail> own_dial_info_details(RoutingDomain domain) const = 0;
  // The protocols and address types this node can reach out with there.
  virtual DialInfoFilter outbound_dial_info_filter(RoutingDomain domain) const = 0;
  // The domain controller's candidate contact methods from peer A to peer
  // B, most preferred first; empty when the target cannot be reached, or
  // the domain has no controller.
  virtual std::vector<ContactMethod> get_contact_method(RoutingDomain domain,
                                                        const ContactMethodRequest& request) const = 0;
};

struct RoutingTableParts {
  // Builds the controller of a domain; called by init with the controller
  // map's mutex held, so it must not reach back into the table.
  std::function<SharedDomainController(RoutingDomain domain)> make_controller;
  // Loads the saved table into the (already reset) buckets.
  std::function<Awaitable<Result<void, ErrorReport>>(std::shared_ptr<RoutingTable> table)> load_state;
  // Saves the table; logs its own failures. What it reports is the flush
  // task's result (the core's save always succeeds).
  std::function<Awaitable<Result<void, ErrorReport>>(std::shared_ptr<RoutingTable> table)> flush;
  // The routing domain of a flow's remote address (the routing domains');
  // absent: no flow is in any domain.
  std::function<std::optional<RoutingDomain>(const Flow& flow)> routing_domain_for_flow;
  // Whether the connection manager still holds the stream connection of a
  // flow; absent: none is held.
  std::function<bool(const Flow& flow)> has_connection;
  // Absent: a peer info is valid nowhere, no relay is in use, nothing is
  // republished and this node has no dial info and reaches nothing.
  std::shared_ptr<RoutingTableDomains> domains;
  // Peer discovery's choice of the domain's entries that need a ping at
  // `cur_ts`, by group key; absent: the table's own choice
  // (RoutingTable::collect_nodes_needing_ping).
  std::function<std::map<uint64_t, std::vector<FilteredNodeRef>>(RoutingDomain domain, Timestamp cur_ts)>
      collect_nodes_needing_ping;

  // --- the controllers' part in the table's load, save and shut-down ---
  // The routing domains' own saved state: read from the routing table's
  // table at its load (failures are logged there, not returned), and added
  // to the transaction of its save (the first failure ends the save).
  // Absent: the domains keep nothing.
  std::function<Awaitable<void>(TableDB db)> load_persisted_states;
  std::function<Awaitable<Result<void, ErrorReport>>(TableDBTransaction transaction)> save_persisted_states;
  // Ticks one controller's tasks (the table's tick, LocalNetwork first),
  // stops them, and shuts the controller down; absent: nothing to do.
  std::function<Awaitable<Result<void, ErrorReport>>(SharedDomainController controller)> tick_controller;
  std::function<Awaitable<void>(SharedDomainController controller)> stop_controller_tasks;
  std::function<Awaitable<void>(SharedDomainController controller)> shutdown_controller;

  // --- the network work the table's start-up starts (RoutingTable::startup) ---
  // Starts one controller; absent: nothing to start.
  std::function<Awaitable<Result<void, ErrorReport>>(SharedDomainController controller)> startup_controller;
  // The ping validation processor: pings what arrives on `receiver` until
  // `stop` fires. Absent: the table's own processor with its status
  // caller, or without one the queue held unread until the stop.
  std::function<Awaitable<void>(StopToken stop, UnboundedReceiver<PingValidationBatch> receiver)>
      ping_validation_processor;
};

// The entry counts of the last health pass; empty until the first one.
struct RoutingTableHealth {
  uint64_t entry_count = 0;
  std::map<BucketEntryState, uint64_t> entry_count_by_state;
  // One record per domain, in domain order.
  std::map<RoutingDomain, RoutingDomainHealth> routing_domain_health;
};
using SharedRoutingTableHealth = std::shared_ptr<const RoutingTableHealth>;

// The peers whose flows were recorded last, at most kCapacity of them,
// least recently touched first.
class RecentPeers {
 public:
  static constexpr std::size_t kCapacity = 64;

  struct Entry {
    Flow last_connection;
  };

  // The peer's flow replaced (or the peer added) as the most recent one;
  // a peer beyond the capacity drops the least recent one.
  void touch(const NodeId& id, Flow flow) {
    if (Entry* found = peers_.get(id)) {
      found->last_connection = std::move(flow);
      return;
    }
    peers_.insert(id, Entry{std::move(flow)});
    if (peers_.size() > kCapacity) peers_.pop_lru();
  }
  // Least recently touched first.
  std::vector<std::pair<NodeId, Entry>> snapshot() const {
    std::vector<std::pair<NodeId, Entry>> out;
    out.reserve(peers_.size());
    for (const auto& [id, entry] : peers_) out.emplace_back(id, entry);
    return out;
  }
  std::size_t size() const { return peers_.size(); }

 private:
  LruMap<NodeId, Entry> peers_;
};

}  // namespace lumerk
