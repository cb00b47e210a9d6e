// Both controllers in a registry that holds a real routing table (with a
// real LMK0 key pair and a manual clock) and the Crypto component, with
// hooks whose readiness, purge count and task routines a test sets; the
// domains need no relays unless a test computes their requirements.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lumerk_core/component/core_events.h"
#include "lumerk_core/routing_table/routing_domains/routing_domain_controllers.h"
#include "lumerk_core/routing_table/routing_domains/tests/component_slot.h"
#include "lumerk_core/routing_table/routing_domains/tests/domain_fixture.h"
#include "lumerk_core/routing_table/tests/record_builders.h"

namespace lumerk::testing {

struct ControllerFixture {
  mutable log::ScopedCapture capture;
  TableFixture table;
  std::shared_ptr<Crypto> crypto = std::make_shared<Crypto>(std::make_shared<ComponentDirectory>());
  KeyPair key_pair = (*crypto->get(kCryptoKindLMK0).value()).generate_keypair();
  LumerkComponentRegistry registry = LumerkComponentRegistry::create(domain_test_options());

  std::atomic<bool> ready{true};
  std::atomic<std::size_t> purge_result{0};
  std::atomic<int> purges{0};
  std::atomic<int> resets{0};
  std::shared_ptr<RoutingDomainControllers> controllers;

  explicit ControllerFixture(std::function<void(RoutingDomainControllerHooks&)> adjust = {}) {
    const PublicKey public_key = key_pair_public(key_pair);
    table.rt->set_own_identity(
        NodeIdGroup::typed_group_from_value(NodeId(kCryptoKindLMK0, BareNodeId(public_key.bytes()))),
        PublicKeyGroup::typed_group_from_value(public_key),
        SecretKeyGroup::typed_group_from_value(key_pair_secret(key_pair)));
    registry.register_component([&](const LumerkComponentRegistry& r) {
      return std::make_shared<ComponentSlot<RoutingTable>>(r, table.rt, "RoutingTable");
    });
    registry.register_component(
        [&](const LumerkComponentRegistry& r) { return std::make_shared<ComponentSlot<Crypto>>(r, crypto, "Crypto"); });
    RoutingDomainControllerHooks hooks;
    hooks.compute_readiness = [this](const RoutingDomainController& c) {
      RoutingDomainReadiness r;
      r.inbound = ready.load() ? PublicInternetInboundStage::ReadyToPublish : PublicInternetInboundStage::NeedsRelays;
      r.outbound = PublicInternetReadinessStage::ReadyToOperate;
      r.ready_to_operate = true;
      c.detail([&](const RoutingDomainDetail& d) {
        r.current_peer_info = d.make_peer_info();
        r.entry_summary = d.entry_summary();
        r.low_water_mark = d.low_water_mark();
      });
      r.published = r.ready_to_publish() && c.get_published_peer_info() != nullptr;
      return r;
    };
    hooks.purge_entries_with_overlapping_dial_info = [this](RoutingDomain, const NodeInfo&) {
      ++purges;
      return purge_result.load();
    };
    hooks.reset_after_node_info_change = [this] { ++resets; };
    // No relays needed unless a test says otherwise.
    hooks.compute_relay_requirements = [](const RoutingDomainDetail& d) {
      auto none = std::make_shared<RelayRequirements>();
      none->routing_domain = d.routing_domain();
      return SharedRelayRequirements(std::move(none));
    };
    if (adjust) adjust(hooks);
    controllers = RoutingDomainControllers::create(registry, std::move(hooks));
    auto make = controllers->make_controller();
    make(RoutingDomain::PublicInternet);
    make(RoutingDomain::LocalNetwork);
  }

  RoutingDomainController& controller(RoutingDomain d) const { return *controllers->routing_domain_controller(d); }

  // Commits `change` on the domain's editor.
  void edit(RoutingDomain d, const std::function<void(RoutingDomainEditor&)>& change) const {
    auto editor = controller(d).edit();
    change(*editor);
    editor->commit();
  }
  void set_local_interfaces(std::vector<IfAddr> addresses) const {
    auto editor = controllers->local_network_controller()->edit();
    static_cast<LocalNetworkRoutingDomainEditor&>(*editor).set_interface_addresses(std::move(addresses));
    editor->commit();
  }

  std::vector<std::string> rtab(log::Level level) const {
    std::vector<std::string> out;
    for (const auto& r : capture.sink().matching(level, "rtab")) out.push_back(r.message);
    return out;
  }
  void clear_log() { capture->clear(); }

  // Runs `body` as a task on a runtime with the event bus started and
  // returns the peer-info changes posted meanwhile, in order.
  std::vector<PeerInfoChangeEvent> posted_by(const std::function<Awaitable<void>()>& body) {
    return events_posted_by<PeerInfoChangeEvent>(registry, body);
  }
};

}  // namespace lumerk::testing
