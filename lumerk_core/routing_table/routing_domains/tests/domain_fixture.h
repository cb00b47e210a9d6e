// Both domains' details behind their locks, in a registry whose routing
// table is a real one with a manual clock, with counting stand-ins for the
// own-peer-info build and the relay-requirements computation.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/component/core_events.h"
#include "lumerk_core/routing_table/routing_domains/routing_domains.h"
#include "lumerk_core/routing_table/routing_domains/tests/component_slot.h"
#include "lumerk_core/routing_table/tests/table_fixture.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/stop_token.h"

namespace lumerk::testing {

inline LumerkStartupOptions domain_test_options() {
  LumerkConfig config;
  config.program_name = "rd";
  return LumerkStartupOptions{std::make_shared<const UpdateCallbackFn>([](LumerkUpdate) {}),
                              std::make_shared<const LumerkConfig>(std::move(config))};
}

// Counts the builds; each build is a new peer info.
struct BuilderCounts {
  std::atomic<int> peer_infos{0};
  std::atomic<int> relay_requirements{0};
};

inline RoutingDomainDetailBuilders counting_builders(std::shared_ptr<BuilderCounts> counts) {
  return {[counts](const RoutingDomainDetailCommon& common) {
            counts->peer_infos++;
            return std::make_shared<const PeerInfo>(common.routing_domain(), NodeIdGroup{}, NodeInfo{},
                                                    std::vector<uint8_t>{}, std::vector<Signature>{});
          },
          [counts](const RoutingDomainDetail& detail) {
            counts->relay_requirements++;
            auto r = std::make_shared<RelayRequirements>();
            r->routing_domain = detail.routing_domain();
            return SharedRelayRequirements(std::move(r));
          }};
}

inline IfAddr if_v4(const char* ip, const char* mask) {
  return Ifv4Addr{asio::ip::make_address_v4(ip), asio::ip::make_address_v4(mask), std::nullopt};
}
inline IfAddr if_v6(const char* ip, const char* mask) {
  return Ifv6Addr{asio::ip::make_address_v6(ip), asio::ip::make_address_v6(mask), std::nullopt};
}

// Runs `body` (plain or a coroutine) as a task on a runtime with the event
// bus of `registry` started, and returns the events of type E it posted,
// in order.
template <class E, class F>
std::vector<E> events_posted_by(const LumerkComponentRegistry& registry, F&& body) {
  struct Flush {};
  std::vector<E> events;
  Runtime rt{1};
  rt.block_on([&]() -> Awaitable<void> {
    EventBus bus = registry.event_bus();
    EXPECT_TRUE(bus.startup());
    StopSource flushed;
    auto sub = bus.subscribe<E>([&events](std::shared_ptr<const E> e) -> Awaitable<void> {
      events.push_back(*e);
      co_return;
    });
    auto flush = bus.subscribe<Flush>([&flushed](std::shared_ptr<const Flush>) -> Awaitable<void> {
      flushed.fire();
      co_return;
    });
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      body();
    } else {
      auto running = body();
      co_await std::move(running);
    }
    EXPECT_TRUE(bus.post(Flush{}));
    co_await flushed.token().wait();
    co_await bus.shutdown();
    (void)sub;
    (void)flush;
  }());
  return events;
}

struct DomainFixture {
  mutable log::ScopedCapture capture;
  TableFixture table;
  std::shared_ptr<BuilderCounts> counts = std::make_shared<BuilderCounts>();
  LumerkComponentRegistry registry = LumerkComponentRegistry::create(domain_test_options());
  PublicInternetDetailLock public_internet{
      registry, std::make_unique<PublicInternetRoutingDomainDetail>(registry, counting_builders(counts))};
  LocalNetworkDetailLock local_network{
      registry, std::make_unique<LocalNetworkRoutingDomainDetail>(registry, counting_builders(counts))};

  explicit DomainFixture(bool with_routing_table = true) {
    if (with_routing_table)
      registry.register_component([&](const LumerkComponentRegistry& r) {
        return std::make_shared<ComponentSlot<RoutingTable>>(r, table.rt, "RoutingTable");
      });
  }

  // The messages at `level` of facility "rtab".
  std::vector<std::string> rtab(log::Level level) const {
    std::vector<std::string> out;
    for (const auto& r : capture.sink().matching(level, "rtab")) out.push_back(r.message);
    return out;
  }
  void clear_log() { capture->clear(); }

  // A node reference to a new entry of `id`.
  NodeRef entry_ref(const NodeId& id) const { return NodeRef(table.rt->weak(), table.add(id)); }

  template <class F>
  decltype(auto) read_pi(F&& f) const {
    return public_internet.read([&](const RoutingDomainDetail& d) { return f(d); });
  }
  template <class F>
  decltype(auto) read_ln(F&& f) const {
    return local_network.read([&](const LocalNetworkRoutingDomainDetail& d) { return f(d); });
  }

  // Runs `commits` with the event bus started and returns every commit
  // event it posted, in order.
  template <class F>
  std::vector<RoutingDomainCommitEvent> posted_by(F&& commits) {
    return events_posted_by<RoutingDomainCommitEvent>(registry, std::forward<F>(commits));
  }
};

// The two invariants between commits: the dial info details strictly
// ascending (class, then dial info), and one relay state for exactly each
// relay id of the compilation.
inline void expect_invariants(const RoutingDomainDetail& d) {
  const auto& list = d.common().dial_info_details;
  for (std::size_t i = 1; i < list.size(); ++i)
    EXPECT_TRUE(DialInfoDetailNaturalLess{}(list[i - 1], list[i]))
        << list[i - 1].to_string() << " " << list[i].to_string();
  std::vector<NodeId> ids;
  for (const auto& r : d.relays()) ids.push_back(r.relay_id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<NodeId> state_ids;
  for (const auto& [id, state] : d.common().relay_states) state_ids.push_back(id);
  EXPECT_EQ(state_ids, ids);
}

}  // namespace lumerk::testing
