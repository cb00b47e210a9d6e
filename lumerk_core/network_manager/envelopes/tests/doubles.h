// Test doubles of the neighbouring subsystems the envelope layer reaches
// through its interfaces: a transport that records what it was asked to
// send, the RPC processor's queue, the network manager's hooks and the
// bootstrap source (the routing table is a real one, table_routing.h).
// Free of the test framework: the receive fuzz target uses them too.
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/network_manager/envelopes/receive.h"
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
  void clear() {
    std::lock_guard l(m_);
    sent_.clear();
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

class FakeRpc final : public EnvelopeRpc {
 public:
  Result<void, std::string> enqueue_direct_message(DirectMessage m) override {
    std::lock_guard l(mutex);
    if (refuse) return err(std::string("queue is full"));
    messages.push_back(std::move(m));
    return {};
  }
  Awaitable<Result<std::optional<NetworkNodeRefPtr>, std::string>> resolve_node(NodeId id, Sequencing) override {
    std::lock_guard l(mutex);
    resolved.push_back(id);
    co_return resolve_to;
  }
  std::mutex mutex;
  bool refuse = false;
  std::vector<DirectMessage> messages;
  std::vector<NodeId> resolved;
  std::optional<NetworkNodeRefPtr> resolve_to;
};

class FakeHooks final : public EnvelopeNetworkHooks {
 public:
  void count_bytes_received(const Address&, uint64_t n) override {
    std::lock_guard l(mutex);
    counted.push_back(n);
  }
  bool is_client_allowlisted(const NodeId& id) override {
    std::lock_guard l(mutex);
    return allowlisted && *allowlisted == id;
  }
  void record_last_flow(const FilteredNetworkNodeRef&, const Flow& flow, Timestamp) override {
    std::lock_guard l(mutex);
    last_flows.push_back(flow);
  }
  std::mutex mutex;
  std::vector<std::size_t> counted;
  std::optional<NodeId> allowlisted;
  std::vector<Flow> last_flows;
};

class FakeBootstrapSource final : public DirectBootstrapSource {
 public:
  std::vector<SharedPeerInfo> select_boot_answer_peer_infos(std::size_t) override { return peer_infos; }
  std::vector<std::string> bootstrap_list() const override { return list; }
  Awaitable<Result<std::vector<std::string>, std::string>> txt_bootstrap(std::string host) override {
    auto it = txt.find(host);
    if (it == txt.end()) co_return err("no such name: " + host);
    co_return it->second;
  }
  Result<std::vector<std::vector<PublicKey>>, std::string> process_bootstrap_records_v1(
      const std::vector<std::string>& records) override {
    processed = records;
    return record_keys;
  }
  bool matches_own_public_key(const std::vector<PublicKey>& keys) const override {
    return own_key && std::find(keys.begin(), keys.end(), *own_key) != keys.end();
  }
  SharedPeerInfo own_public_internet_peer_info() const override { return own_peer_info; }
  SharedPeerInfo public_internet_peer_info_of(const PublicKey& key) const override {
    auto it = known.find(key);
    return it == known.end() ? nullptr : it->second;
  }

  std::vector<SharedPeerInfo> peer_infos;
  std::vector<std::string> list;
  std::map<std::string, std::vector<std::string>> txt;
  std::vector<std::string> processed;
  // What the record processing yields, and the peer infos of known nodes.
  std::vector<std::vector<PublicKey>> record_keys;
  std::map<PublicKey, SharedPeerInfo> known;
  // The node's own key (any of a record's keys names it) and peer info.
  std::optional<PublicKey> own_key;
  SharedPeerInfo own_peer_info;
};

class NoMarks final : public NodePunishmentMarks {
 public:
  void mark_node_punished(const NodeId&, PunishmentReason) override {}
  void clear_node_punishment(const NodeId&) override {}
};

inline Flow flow_of(ProtocolType p, uint8_t last_octet = 7) {
  return Flow{PeerAddress{p, SocketAddress{Address::ipv4({192, 0, 2, last_octet}), 5150}}, std::nullopt};
}
inline std::vector<uint8_t> pattern_bytes(std::size_t n, uint8_t seed = 7) {
  std::vector<uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + (i % 13) * 5 + i / 199);
  return b;
}
inline SharedBytes shared(std::vector<uint8_t> b) { return std::make_shared<const std::vector<uint8_t>>(std::move(b)); }

}  // namespace lumerk::testing
