// Test doubles of the neighbouring subsystems the envelope layer reaches
// through its interfaces: a transport that records what it was asked to
// send (the routing table is a real one, table_routing.h).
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
#include "lumerk_core/network_manager/envelopes/tests/table_routing.h"
#include "lumerk_tools/stop_token.h"

namespace lumerk::testing {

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
