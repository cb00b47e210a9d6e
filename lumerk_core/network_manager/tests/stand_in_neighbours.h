// The stand-in neighbours of a network manager over its real parts: a
// routing table that knows every node it is told of, an RPC processor that
// queues what the receive path hands it, and a bootstrap that answers with
// the node's name. Multi-node tests (on loopback or on the simulated
// network) assemble their nodes with them.
#pragma once


#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lumerk_core/network_manager/envelopes/tests/known_nodes_table.h"
#include "lumerk_core/network_manager/native_parts.h"
#include "lumerk_core/network_manager/send_data/send_data_target.h"
#include "lumerk_core/network_manager/types/testing/network_node_ref_stub.h"
#include "lumerk_core/routing_table/testing/peer_info_sample.h"
#include "lumerk_tools/testing/blocking_queue.h"

namespace lumerk::testing {

// A routing-table entry of the stand-in: its id, whether it relays through
// the owning node, the last flow of each protocol and address type (all in
// the public internet; the most recently recorded one is found first), its
// peer info per routing domain and the failure times of its contact
// methods. Resolution and the sends by contact method read it as the real
// entry.
class StandInNode final : public StubNetworkNodeRef, public SendDataNodeRef {
 public:
  explicit StandInNode(NodeId id) : id_(std::move(id)) {}
  NodeId best_node_id() const override { return id_; }
  std::string to_string() const override { return id_.to_string(); }
  std::vector<EnvelopeVersion> envelope_support() const override { return {kEnvelopeVersionENV0}; }
  void record_last_flow(const Flow& flow, Timestamp) override {
    std::lock_guard lock(mutex_);
    last_flows_[{flow.protocol_type(), flow.address_type()}] = {flow, ++recorded_};
  }
  std::optional<Flow> last_flow(Sequencing sequencing) const override { return last_flow(NodeRefFilter{}, sequencing); }
  bool uses_this_node_as_relay(RoutingDomain) const override { return relays_through_owner.load(); }

  std::optional<Flow> last_flow(const NodeRefFilter& filter, Sequencing sequencing) const override {
    std::lock_guard lock(mutex_);
    if (!filter.routing_domain_set.contains(RoutingDomain::PublicInternet)) return std::nullopt;
    // The most recent first; an ordered flow before any unordered one when
    // the sequencing prefers order.
    const std::pair<Flow, uint64_t>* found = nullptr;
    auto rank = [sequencing](const std::pair<Flow, uint64_t>& f) {
      const bool passed_over = sequencing != Sequencing::PreferUnordered && !is_ordered(f.first.protocol_type());
      return std::make_pair(!passed_over, f.second);
    };
    for (const auto& [key, flow] : last_flows_) {
      if (!filter.dial_info_filter.matches(key.first, key.second)) continue;
      if (sequencing == Sequencing::EnsureOrdered && !is_ordered(key.first)) continue;
      if (!found || rank(flow) > rank(*found)) found = &flow;
    }
    if (!found) return std::nullopt;
    return found->first;
  }
  void clear_last_flow(const Flow& flow) override {
    std::lock_guard lock(mutex_);
    last_flows_.erase({flow.protocol_type(), flow.address_type()});
  }

  NodeIdGroup node_ids() const override { return NodeIdGroup::typed_group_from_value(id_); }
  std::optional<RoutingDomain> best_routing_domain(const NodeRefFilter& filter) const override {
    {
      std::lock_guard lock(mutex_);
      for (RoutingDomain d : {RoutingDomain::LocalNetwork, RoutingDomain::PublicInternet})
        if (filter.routing_domain_set.contains(d) && peer_infos_.contains(d)) return d;
    }
    if (last_flow(filter, Sequencing::PreferUnordered)) return RoutingDomain::PublicInternet;
    return std::nullopt;
  }
  SharedPeerInfo get_peer_info(RoutingDomain domain) const override {
    std::lock_guard lock(mutex_);
    auto it = peer_infos_.find(domain);
    return it == peer_infos_.end() ? nullptr : it->second;
  }
  std::optional<Timestamp> contact_method_failure_ts(const ContactMethod& cm) const override {
    std::lock_guard lock(mutex_);
    auto it = failures_.find(cm);
    if (it == failures_.end()) return std::nullopt;
    return it->second;
  }
  void set_contact_method_result(const ContactMethod& cm, bool success) override {
    std::lock_guard lock(mutex_);
    if (success) failures_.erase(cm);
    else failures_[cm] = raw_timestamp();
  }

  void set_peer_info(RoutingDomain domain, SharedPeerInfo peer_info) {
    std::lock_guard lock(mutex_);
    peer_infos_[domain] = std::move(peer_info);
  }
  // A copy of the contact methods that last failed, with their times.
  std::unordered_map<ContactMethod, Timestamp> contact_method_failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
  }

  std::atomic<bool> relays_through_owner{false};

 private:
  NodeId id_;
  mutable std::mutex mutex_;
  std::map<std::pair<ProtocolType, AddressType>, std::pair<Flow, uint64_t>> last_flows_;
  uint64_t recorded_ = 0;
  std::map<RoutingDomain, SharedPeerInfo> peer_infos_;
  std::unordered_map<ContactMethod, Timestamp> failures_;
};

class StandInRoutingTable final : public KnownNodesTable<StandInNode>,
                                  public ConnectionRoutingServices,
                                  public FlowRoutingDomains,
                                  public NodePunishmentMarks,
                                  public PlatformRoutingTable {
 public:
  using KnownNodesTable::KnownNodesTable;
  std::optional<RoutingDomain> routing_domain_for_flow(const Flow&) const override {
    return RoutingDomain::PublicInternet;
  }
  Result<NetworkNodeRefPtr, std::string> register_sender_node(RoutingDomain, const NodeId& id) override { return add(id); }

  bool is_own_dial_info_address(const SocketAddress&) const override { return false; }
  std::optional<RoutingDomain> routing_domain_for_address(const Address& address) const override {
    std::lock_guard lock(unrouted_mutex_);
    if (std::find(unrouted_.begin(), unrouted_.end(), address) != unrouted_.end()) return std::nullopt;
    return RoutingDomain::PublicInternet;
  }
  // Puts the address in no routing domain; every other one is PublicInternet.
  void add_unrouted(const Address& address) {
    std::lock_guard lock(unrouted_mutex_);
    unrouted_.push_back(address);
  }
  bool matches_own_socket_address(const SocketAddress&) const override { return false; }
  std::vector<ConnectionRelay> relays(RoutingDomain) const override { return {}; }

  void mark_node_punished(const NodeId&, PunishmentReason) override {}
  void clear_node_punishment(const NodeId&) override {}

 private:
  mutable std::mutex unrouted_mutex_;
  std::vector<Address> unrouted_;
};

struct Delivered {
  std::vector<uint8_t> body;
  NodeId sender;
  Flow flow;
};

class StandInRpc final : public EnvelopeRpc {
 public:
  Result<void, std::string> enqueue_direct_message(DirectMessage m) override {
    if (intercept && intercept(m)) return {};
    delivered.push(Delivered{std::move(m.body), m.envelope.sender_id(), m.flow});
    return {};
  }
  Awaitable<Result<std::optional<NetworkNodeRefPtr>, std::string>> resolve_node(NodeId, Sequencing) override {
    co_return std::optional<NetworkNodeRefPtr>();
  }
  // The next delivered message, waiting up to `wait`.
  std::optional<Delivered> next(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    return delivered.pop(wait);
  }

  BlockingQueue<Delivered> delivered;
  // Sees every message first (on the receiving task); true keeps it out of
  // the queue. Set before the node starts.
  std::function<bool(const DirectMessage&)> intercept;
};
// Two known peer infos; one bootstrap host whose two records name the
// first known node and an unknown one.
class StandInBootstrap final : public DirectBootstrapSource {
 public:
  std::vector<SharedPeerInfo> select_boot_answer_peer_infos(std::size_t) override { return peer_infos; }
  std::vector<std::string> bootstrap_list() const override { return {"boot.example"}; }
  Awaitable<Result<std::vector<std::string>, std::string>> txt_bootstrap(std::string) override {
    co_return std::vector<std::string>{"record two", "record one"};
  }
  Result<std::vector<std::vector<PublicKey>>, std::string> process_bootstrap_records_v1(
      const std::vector<std::string>&) override {
    return std::vector<std::vector<PublicKey>>{{key(1)}, {key(2)}};
  }
  bool matches_own_public_key(const std::vector<PublicKey>&) const override { return false; }
  SharedPeerInfo own_public_internet_peer_info() const override { return nullptr; }
  SharedPeerInfo public_internet_peer_info_of(const PublicKey& k) const override {
    return k == key(1) ? peer_infos[0] : nullptr;
  }

  static PublicKey key(uint8_t fill) { return PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, fill))); }
  const std::vector<SharedPeerInfo> peer_infos = {shared_sample_peer_info(1),
                                                  shared_sample_peer_info(2)};
};

}  // namespace lumerk::testing
