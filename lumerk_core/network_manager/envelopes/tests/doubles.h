// Test doubles of the neighbouring subsystems the envelope layer reaches
// through its interfaces: a routing table of known nodes with this node's
// own keys, and a transport that records what it was asked to send.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/network_manager/envelopes/services.h"
#include "lumerk_core/network_manager/envelopes/tests/known_nodes_table.h"
#include "lumerk_core/network_manager/types/testing/network_node_ref_stub.h"
#include "lumerk_tools/stop_token.h"

namespace lumerk::testing {

class FakeNode final : public StubNetworkNodeRef {
 public:
  explicit FakeNode(NodeId id) : id_(std::move(id)) {}
  NodeId best_node_id() const override { return id_; }
  std::vector<EnvelopeVersion> envelope_support() const override {
    std::lock_guard l(m_);
    return support_;
  }
  void record_envelope_support() override {
    std::lock_guard l(m_);
    const EnvelopeVersion v{'E', 'N', 'V', '0'};
    for (const auto& s : support_)
      if (s == v) return;
    support_.push_back(v);
  }
  bool uses_this_node_as_relay(RoutingDomain d) const override {
    std::lock_guard l(m_);
    return relay_domains_.count(d) > 0;
  }
  std::string to_string() const override { return id_.to_string(); }

  void set_relay_for(RoutingDomain d) {
    std::lock_guard l(m_);
    relay_domains_.insert(d);
  }

 private:
  mutable std::mutex m_;
  NodeId id_;
  std::vector<EnvelopeVersion> support_;
  std::set<RoutingDomain> relay_domains_;
};

class FakeRoutingTable final : public KnownNodesTable<FakeNode> {
 public:
  using KnownNodesTable::KnownNodesTable;
  std::optional<RoutingDomain> routing_domain_for_flow(const Flow&) const override { return domain; }
  Result<NetworkNodeRefPtr, std::string> register_sender_node(RoutingDomain, const NodeId& id) override {
    if (refuse_registration) return err(std::string("registration refused"));
    return add(id);
  }

  std::optional<RoutingDomain> domain = RoutingDomain::PublicInternet;
  bool refuse_registration = false;
};

// Records every send. Sends wait on `gate` while it is closed, so tests can
// hold workers busy.
class FakeTransport final : public EnvelopeTransport {
 public:
  struct Sent {
    std::string how;  // "send_data", "existing_flow", "flow"
    std::optional<NodeId> node;
    Sequencing sequencing = Sequencing::PreferUnordered;
    SharedBytes data;
    std::optional<Flow> flow;
  };

  Awaitable<Result<SendDataResult, ErrorReport>> send_data(FilteredNetworkNodeRef target, std::optional<DialInfo>,
                                                           SharedBytes data) override {
    co_await wait_gate();
    push({"send_data", target.node->best_node_id(), target.sequencing, std::move(data), std::nullopt});
    co_return SendDataResult{NetworkResult<UniqueFlow>::ok(),
                             NodeContactMethodResult::resolved(ContactMethod::Existing{})};
  }
  Awaitable<Result<NetworkResult<void>, ErrorReport>> send_data_to_existing_flow(NetworkNodeRefPtr node, Sequencing s,
                                                                                 SharedBytes data) override {
    co_await wait_gate();
    push({"existing_flow", node->best_node_id(), s, std::move(data), std::nullopt});
    co_return NetworkResult<void>::ok();
  }
  Awaitable<Result<bool, ErrorReport>> send_on_flow(Flow flow, SharedBytes data) override {
    push({"flow", std::nullopt, Sequencing::PreferUnordered, std::move(data), flow});
    co_return flow_send_result;
  }

  std::vector<Sent> sent() const {
    std::lock_guard l(m_);
    return sent_;
  }
  void close_gate() { gate_open_ = false; }
  void open_gate() {
    gate_open_ = true;
    gate_.fire();
  }
  std::size_t waiting() const { return waiting_.load(); }

  Result<bool, ErrorReport> flow_send_result = true;

 private:
  Awaitable<void> wait_gate() {
    if (gate_open_) co_return;
    ++waiting_;
    auto wait = gate_.token().wait();
    co_await std::move(wait);
    --waiting_;
  }
  void push(Sent s) {
    std::lock_guard l(m_);
    sent_.push_back(std::move(s));
  }
  mutable std::mutex m_;
  std::vector<Sent> sent_;
  std::atomic<bool> gate_open_{true};
  std::atomic<std::size_t> waiting_{0};
  StopSource gate_;
};

}  // namespace lumerk::testing
