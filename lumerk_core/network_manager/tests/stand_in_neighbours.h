// The stand-in neighbours of a network manager over its real parts: a real
// routing table that makes an entry of every node it is told of, an RPC
// processor that queues what the receive path hands it, and a bootstrap
// that answers with the node's name. Multi-node tests (on loopback or on the simulated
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

#include "lumerk_core/network_manager/contact_method/tests/doubles.h"
#include "lumerk_core/network_manager/envelopes/tests/table_routing.h"
#include "lumerk_core/network_manager/network_manager.h"
#include "lumerk_core/network_manager/send_data/send_data_target.h"
#include "lumerk_core/routing_table/testing/peer_info_sample.h"
#include "lumerk_tools/testing/blocking_queue.h"

namespace lumerk::testing {

// A real routing table that makes an entry of every node it is told of:
// each entry supports "ENV0", every flow lies in the public internet unless
// its address was put in another domain or in none, and nothing is
// punished. The network manager asks its table for a flow's domain, our own
// peer infos and the candidate lists, which `routing_domains` answers (at
// first: our current peer infos without dial infos, nothing published, one
// Direct method per dial info of the target); resolution and the sends by
// contact method read its entries through node references.
class StandInRoutingTable final : public TableRouting, public NodePunishmentMarks, public PlatformRoutingTable {
 public:
  StandInRoutingTable(std::shared_ptr<Crypto> crypto, KeyPair own,
                      std::shared_ptr<FakeRoutingDomains> domains = std::make_shared<FakeRoutingDomains>())
      : TableRouting(
            std::move(crypto), std::move(own),
            [this](const Flow& flow) { return routing_domain_for_address(flow.remote.socket_address.address); },
            domains, domains),
        routing_domains(std::move(domains)) {}

  std::shared_ptr<NodeRef> add(const NodeId& id) const {
    std::shared_ptr<NodeRef> ref = TableRouting::add(id);
    ref->record_envelope_support();
    return ref;
  }
  std::optional<RoutingDomain> routing_domain_for_address(const Address& address) const override {
    std::lock_guard lock(unrouted_mutex_);
    if (std::find(unrouted_.begin(), unrouted_.end(), address) != unrouted_.end()) return std::nullopt;
    if (const auto it = placed_.find(address); it != placed_.end()) return it->second;
    return RoutingDomain::PublicInternet;
  }
  // Puts the address in no routing domain; every other one is PublicInternet
  // unless placed in another.
  void add_unrouted(const Address& address) {
    std::lock_guard lock(unrouted_mutex_);
    unrouted_.push_back(address);
  }
  void place_in_domain(const Address& address, RoutingDomain domain) {
    std::lock_guard lock(unrouted_mutex_);
    placed_.insert_or_assign(address, domain);
  }
  bool matches_own_socket_address(const SocketAddress&) const override { return false; }

  void mark_node_punished(const NodeId&, PunishmentReason) override {}
  void clear_node_punishment(const NodeId&) override {}

  const std::shared_ptr<FakeRoutingDomains> routing_domains;

 private:
  mutable std::mutex unrouted_mutex_;
  std::vector<Address> unrouted_;
  std::map<Address, RoutingDomain> placed_;
};

// A copy of the entry's failed contact methods with their times.
inline std::unordered_map<ContactMethod, Timestamp> contact_method_failures(const NodeRef& node) {
  return node.operate([](const BucketEntryInner& e) { return e.contact_method_failures(); });
}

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
  Awaitable<Result<std::vector<std::string>, std::string>> txt_bootstrap(std::string host) override {
    if (txt) return txt(std::move(host));
    return fixed_records();
  }
  // When set, the TXT records of a host name come from it.
  std::function<Awaitable<Result<std::vector<std::string>, std::string>>(std::string)> txt;
  Result<std::vector<std::vector<PublicKey>>, std::string> process_bootstrap_records_v1(
      const std::vector<std::string>&) override {
    return std::vector<std::vector<PublicKey>>{{key(1)}, {key(2)}};
  }
  bool matches_own_public_key(const std::vector<PublicKey>&) const override { return false; }
  SharedPeerInfo own_public_internet_peer_info() const override { return nullptr; }
  SharedPeerInfo public_internet_peer_info_of(const PublicKey& k) const override {
    return k == key(1) ? peer_infos[0] : nullptr;
  }

  static Awaitable<Result<std::vector<std::string>, std::string>> fixed_records() {
    co_return std::vector<std::string>{"record two", "record one"};
  }
  static PublicKey key(uint8_t fill) {
    return PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, fill)));
  }
  const std::vector<SharedPeerInfo> peer_infos = {shared_sample_peer_info(1), shared_sample_peer_info(2)};
};

}  // namespace lumerk::testing
