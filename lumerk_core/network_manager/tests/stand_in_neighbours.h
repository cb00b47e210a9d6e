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
#include <vector>

#include "lumerk_core/network_manager/envelopes/tests/known_nodes_table.h"
#include "lumerk_core/network_manager/native_parts.h"
#include "lumerk_core/network_manager/types/testing/network_node_ref_stub.h"
#include "lumerk_core/routing_table/testing/peer_info_sample.h"
#include "lumerk_tools/testing/blocking_queue.h"

namespace lumerk::testing {

// A routing-table entry of the stand-in: its id, whether it relays through
// the owning node, and the last flow of each protocol.
class StandInNode final : public StubNetworkNodeRef {
 public:
  explicit StandInNode(NodeId id) : id_(std::move(id)) {}
  NodeId best_node_id() const override { return id_; }
  std::string to_string() const override { return id_.to_string(); }
  std::vector<EnvelopeVersion> envelope_support() const override { return {kEnvelopeVersionENV0}; }
  void record_last_flow(const Flow& flow, Timestamp) override {
    std::lock_guard lock(mutex_);
    last_flows_[flow.protocol_type()] = flow;
  }
  std::optional<Flow> last_flow(Sequencing) const override {
    std::lock_guard lock(mutex_);
    if (last_flows_.empty()) return std::nullopt;
    return last_flows_.begin()->second;
  }
  bool uses_this_node_as_relay(RoutingDomain) const override { return relays_through_owner.load(); }

  std::atomic<bool> relays_through_owner{false};

 private:
  NodeId id_;
  mutable std::mutex mutex_;
  std::map<ProtocolType, Flow> last_flows_;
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
  Result<NodeHandle, std::string> register_sender_node(RoutingDomain, const NodeId& id) override { return add(id); }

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
  Awaitable<Result<std::optional<NodeHandle>, std::string>> resolve_node(NodeId, Sequencing) override {
    co_return std::optional<NodeHandle>();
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
