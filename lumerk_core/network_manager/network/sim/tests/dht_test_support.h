// The pieces the DHT tests share on top of the DHT scenario: a suite
// fixture holding one scenario for all its tests, the slow and lossy links
// between its cores, how one core addresses another, a question as the other core receives it, the outcome of a
// call as one text, small makers of keys and subkey ranges, and what a
// core's remote store holds.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/dht_scenario.h"
#include "lumerk_core/routing_table/routing_table.h"

namespace lumerk::sim::testing {

// A suite whose tests share one DHT scenario, started once before its
// first test with `Suite::scenario_options()` and dropped after its last.
// A suite with a public static `after_start(DhtScenario&)` has it run
// once the scenario is started, before its first test.
template <class Suite>
class DhtScenarioSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scenario_ = new DhtScenario(Suite::scenario_options());
    ASSERT_TRUE(scenario_->start());
    if constexpr (requires(DhtScenario & s) { Suite::after_start(s); }) Suite::after_start(*scenario_);
  }
  static void TearDownTestSuite() {
    delete scenario_;
    scenario_ = nullptr;
  }

  DhtScenario& s() { return *scenario_; }

  static inline DhtScenario* scenario_ = nullptr;
};

// The link from core `i` to core `j` of a slow, lossy network: 10 to 60 ms
// (10 ms and up to 50 ms of jitter), losing 1 to 5 % of its packets by the
// pair.
inline LinkParams varied_link(std::size_t i, std::size_t j) {
  LinkParams link;
  link.latency = std::chrono::milliseconds(10);
  link.jitter = std::chrono::milliseconds(50);
  link.loss = 0.01 * static_cast<double>(1 + (i + j) % 5);
  return link;
}
// Twelve cores, the last one hostile, every link 10 to 60 ms (10 ms and up
// to 50 ms of jitter) losing `loss` of its packets; the run from `seed`.
inline DhtScenarioOptions lossy_hostile_scenario(uint64_t seed, double loss) {
  DhtScenarioOptions options;
  options.cores = 12;
  options.hostile = true;
  options.seed = seed;
  options.link.latency = std::chrono::milliseconds(10);
  options.link.jitter = std::chrono::milliseconds(50);
  options.link.loss = loss;
  return options;
}
// Every link between two of the scenario's cores set to varied_link.
inline void set_varied_links(DhtScenario& s) {
  const std::size_t cores = s.cores().size();
  for (std::size_t i = 0; i < cores; ++i)
    for (std::size_t j = 0; j < cores; ++j)
      if (i != j) s.cores().net().set_link(s.core(i).host(), s.core(j).host(), varied_link(i, j));
}

// Runs the scenario until every core's routing table reports its public
// internet inbound-ready, the last readiness change of a scenario without
// bootstrap (outbound stays unready), and until the event that posted it
// has reached the storage managers. A storage manager a test then sets
// online stays so until its domain's readiness changes again. Whether
// every core got there within `limit_ms`.
inline bool await_public_inbound_readiness(DhtScenario& s, uint32_t limit_ms = 30'000) {
  auto inbound_ready = [](const SimCore& core) {
    const SharedRoutingTableHealth health = core.routing_table()->routing_domain_health();
    if (!health) return false;
    const auto found = health->routing_domain_health.find(RoutingDomain::PublicInternet);
    return found != health->routing_domain_health.end() && found->second.inbound_ready;
  };
  const bool ready = s.cores().run_until(
      [&] {
        for (std::size_t i = 0; i < s.cores().size(); ++i)
          if (!inbound_ready(s.core(i))) return false;
        return true;
      },
      limit_ms);
  // Simulated time moves on only once the runtime is idle: the event bus
  // has delivered what the last report posted.
  s.cores().run_for(1);
  return ready;
}

// The peers of `core` that are live and route (the hops a safety route
// may take).
inline std::size_t live_routers(const SimCore& core) {
  const Capability route = Capability::from_chars("ROUT");
  const auto entries = core.routing_table()->get_entries_with_min_state(raw_timestamp(), BucketEntryState::Unreliable);
  return static_cast<std::size_t>(std::count_if(entries->entries.begin(), entries->entries.end(), [&](const auto& e) {
    auto domain = e->domains.find(RoutingDomain::PublicInternet);
    return domain != e->domains.end() && domain->second.peer_info &&
           domain->second.peer_info->node_info().has_capability(route);
  }));
}

// A crypto kind no core speaks.
inline const CryptoKind kOtherKind = CryptoKind::from_chars("LMK9");

inline constexpr std::optional<ValueSeqNum> kNone = std::nullopt;

inline OpaqueRecordKey key_of_kind(CryptoKind kind, uint8_t fill) {
  return OpaqueRecordKey(kind, BareOpaqueRecordKey(std::vector<uint8_t>(32, fill)));
}
// The record key at the node's own place in the key space.
inline OpaqueRecordKey key_at(const NodeId& id) { return OpaqueRecordKey(id.kind(), BareOpaqueRecordKey(id.bytes())); }

inline ValueSubkeyRangeSet range(uint32_t first, uint32_t last) {
  ValueSubkeyRangeSet set;
  set.insert(first, last);
  return set;
}

// `at` as `from` knows it.
inline NodeRef node_ref(const SimCore& from, const SimCore& at) {
  return from.routing_table()->lookup_node_ref(at.node_id()).value().value();
}
// `at` as a direct destination of `from` on the public internet.
inline Destination to(const SimCore& from, const SimCore& at) {
  NodeRefFilter filter;
  filter.routing_domain_set = RoutingDomainSet{RoutingDomain::PublicInternet};
  return Destination::direct(FilteredNodeRef(node_ref(from, at), filter, Sequencing::PreferUnordered));
}

// `from`'s question as `at` receives it.
inline RPCMessage received_question(DhtScenario& s, const SimCore& at, const SimCore& from, RPCQuestion question,
                                    HeaderKind kind = HeaderKind::Direct,
                                    RoutingDomain domain = RoutingDomain::PublicInternet) {
  RPCMessage msg = received_statement(s.cores(), at, from, RPCStatementDetail{*set_app_message({'x'})},
                                      flow_from(listener_dial_info(s.cores(), from, ProtocolType::UDP)), kind, domain);
  msg.operation = RPCOperation::new_question(std::move(question), SenderPeerInfo{});
  return msg;
}

// The error or outcome as one text.
template <class T>
std::string outcome(const RPCNetworkResult<T>& r) {
  if (!r) return r.error().to_string();
  if (r->is_value()) return "Value";
  return r->template failure_as<void>().to_string();
}

// The sequence numbers the core's remote store holds for the record.
inline SeqList stored_seqs(SimCore& core, const DhtTestRecord& record) {
  const LumerkComponentRegistry registry = core.context();
  std::optional<RemoteRecordStore> store = registry_component<StorageManager>(registry)->remote_record_store();
  if (!store) return {};
  auto inspected = store->inspect_for_question(registry, record.key, ValueSubkeyRangeSet::full(), false);
  if (!inspected || !*inspected || !**inspected) return {};
  return (**inspected)->seqs;
}

}  // namespace lumerk::sim::testing
