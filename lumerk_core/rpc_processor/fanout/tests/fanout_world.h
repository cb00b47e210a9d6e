// A fanout search's world for tests: a real routing table (with a
// routing-domain double that takes every peer info with dial info) on a
// manual clock that jumps to the next timer while the one-worker runtime
// is idle, nodes whose ids are ordered by their first byte from the
// target (32 zero bytes), and scripted peers answering each node's call.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/routing_table/tests/routing_table_domains_double.h"
#include "lumerk_core/routing_table/tests/table_fixture.h"
#include "lumerk_core/rpc_processor/fanout/fanout_call.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/testing/manual_clock.h"

namespace lumerk::testing {

// Its distance to the target is `rank` followed by 31 bytes of 0x11.
inline NodeId fanout_node_id(uint8_t rank) {
  std::vector<uint8_t> bytes(32, 0x11);
  bytes[0] = rank;
  return NodeId(kCryptoKindLMK0, BareNodeId(bytes));
}
inline HashCoordinate fanout_target() {
  return HashCoordinate(kCryptoKindLMK0, BareHashCoordinate(std::vector<uint8_t>(32, 0)));
}

// What the node of a rank answers when asked.
struct FanoutScript {
  FanoutCallDisposition disposition = FanoutCallDisposition::Accepted;
  std::vector<uint8_t> peers;  // ranks of the peers it names
  uint32_t delay_ms = 10;
  std::optional<RPCError> error;
};

class FanoutWorld {
 public:
  FanoutWorld() : rt_(1, 0, clock_->gated_auto_advance()) {
    RoutingTableParts parts;
    parts.domains = domains_;
    table = RoutingTable::create(
        {std::make_shared<Crypto>(std::make_shared<ComponentDirectory>()), nullptr, {}, {}, std::move(parts)});
    const auto own = own_id_bytes();
    table->set_own_identity(NodeIdGroup::typed_group_from_value(NodeId(kCryptoKindLMK0, BareNodeId(own))),
                            PublicKeyGroup::typed_group_from_value(PublicKey(kCryptoKindLMK0, BarePublicKey(own))),
                            SecretKeyGroup::typed_group_from_value(
                                SecretKey(kCryptoKindLMK0, BareSecretKey(std::vector<uint8_t>(32, 0x66)))));
  }
  FanoutWorld(const FanoutWorld&) = delete;
  FanoutWorld& operator=(const FanoutWorld&) = delete;

  // A signed (placeholder) public-internet peer info of the rank's node
  // with one UDP dial info, or none.
  static SharedPeerInfo peer_info(uint8_t rank, bool with_dial_info = true) {
    std::vector<DialInfoDetail> details;
    if (with_dial_info) details.push_back(udp("203.0.113." + std::to_string(rank) + ":5150"));
    return std::make_shared<const PeerInfo>(
        RoutingDomain::PublicInternet, NodeIdGroup::typed_group_from_value(fanout_node_id(rank)),
        node(std::move(details)), std::vector<uint8_t>{1},
        std::vector<Signature>{Signature(kCryptoKindLMK0, BareSignature(std::vector<uint8_t>(64, 1)))});
  }
  // Registers the rank's node in the table.
  NodeRef add(uint8_t rank) const {
    return table->register_node_with_peer_info(peer_info(rank), false).value().node_ref();
  }
  std::vector<NodeRef> add_all(uint8_t first, uint8_t last) const {
    std::vector<NodeRef> out;
    for (unsigned r = first; r <= last; ++r) out.push_back(add(static_cast<uint8_t>(r)));
    return out;
  }
  static uint8_t rank_of(const NodeRef& node) { return node.best_node_id().bytes()[0]; }

  void script(uint8_t rank, FanoutScript s) {
    std::lock_guard lock(mutex_);
    scripts_[rank] = std::move(s);
  }
  // The ranks asked, in the order their calls began.
  std::vector<uint8_t> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  // Calls begun and not yet ended (ended also by cancellation).
  int running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }

  // Every node answers its script; a node without one accepts with no peers.
  FanoutCallRoutine routine() {
    return [this](NodeRef node) { return answer(this, std::move(node)); };
  }

  FanoutCall call(uint64_t lanes, uint64_t consensus_count, uint64_t consensus_width, uint64_t timeout_us) {
    FanoutCall c;
    c.label = "test_fanout";
    c.routing_table = table;
    c.hash_coordinate = fanout_target();
    c.call_routine = routine();
    c.check_done = [](const FanoutResult&) { return FanoutVerdict::NotDone; };
    c.node_count = 20;
    c.lane_count = lanes;
    c.consensus_count = consensus_count;
    c.consensus_width = consensus_width;
    c.timeout_us = timeout_us;
    return c;
  }

  template <class T>
  T block_on(Awaitable<T> task) {
    return rt_.block_on(std::move(task));
  }
  Timestamp now() const { return monotonic_timestamp(); }

  // Declared first: the runtime and the table go before the clock.
  ScopedManualClock clock_;

 private:
  struct Running {
    FanoutWorld* world;
    ~Running() {
      std::lock_guard lock(world->mutex_);
      --world->running_;
    }
  };
  static Awaitable<RPCResult<FanoutCallOutput>> answer(FanoutWorld* world, NodeRef node) {
    const uint8_t rank = rank_of(node);
    FanoutScript s;
    {
      std::lock_guard lock(world->mutex_);
      world->asked_.push_back(rank);
      ++world->running_;
      if (auto it = world->scripts_.find(rank); it != world->scripts_.end()) s = it->second;
    }
    Running running{world};
    auto waiting = sleep(s.delay_ms);
    co_await std::move(waiting);
    if (s.error) co_return err(*s.error);
    FanoutCallOutput out;
    out.disposition = s.disposition;
    for (uint8_t p : s.peers) out.peers.push_back(peer_info(p));
    co_return out;
  }

  Runtime rt_;
  std::shared_ptr<RoutingTableDomainsDouble> domains_ = std::make_shared<RoutingTableDomainsDouble>();
  mutable std::mutex mutex_;
  std::map<uint8_t, FanoutScript> scripts_;
  std::vector<uint8_t> asked_;
  int running_ = 0;

 public:
  std::shared_ptr<RoutingTable> table;
};

}  // namespace lumerk::testing
