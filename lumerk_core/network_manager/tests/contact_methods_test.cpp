// The network manager's contact-method operations: our own peer infos and
// the candidate lists come from the routing table the manager was given,
// punishment from the manager's own address filter, and the cache with its
// statistics lives in the manager's inner state.
#include <gtest/gtest.h>

#include <memory>

#include "lumerk_core/network_manager/contact_method/tests/doubles.h"
#include "lumerk_core/network_manager/network_manager.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/testing/manual_clock.h"

namespace lumerk::contact_methods_test {
namespace {

using testing::FakeNode;
using testing::FakeRoutingDomains;

TEST(NetworkManagerContactMethods, ResolveAndRecordThroughTheManager) {
  testing::ScopedManualClock clock;
  auto registry = std::make_shared<ComponentDirectory>();
  registry->register_component<NodePunishmentMarks>(std::make_shared<testing::NoPunishmentMarks>());
  const auto domains = std::make_shared<FakeRoutingDomains>();
  const std::shared_ptr<RoutingTable> table = testing::routing_table_over(domains);
  auto manager = [&](std::weak_ptr<const RoutingTable> routing_table) {
    return std::make_unique<NetworkManager>(
        NetworkManagerEnvironment{registry, EventBus{}, {std::move(routing_table), nullptr, nullptr}, nullptr, "test"},
        std::make_shared<NetworkManagerStartupContext>(), std::nullopt, NetworkManagerSettings{1, 8});
  };

  const NodeId id = testing::test_node_id(1);
  auto node = std::make_shared<FakeNode>("node-1", NodeIdGroup::typed_group_from_value(id));
  const DialInfo di = testing::test_udp(203, 0, 113, 2);
  node->set_peer_info(RoutingDomain::PublicInternet,
                      testing::test_peer_info(RoutingDomain::PublicInternet, node->node_ids(), 10, {di}));
  const ContactMethodTarget target = node->target();

  EXPECT_THROW((void)manager({})->get_node_contact_method(target), FatalFault) << "a manager without a routing table";

  const std::unique_ptr<NetworkManager> owned = manager(table);
  NetworkManager& nm = *owned;
  const NodeContactMethodResult direct = NodeContactMethodResult::resolved(ContactMethod::Direct{di});
  EXPECT_EQ(nm.get_node_contact_method(target).value(), direct);
  EXPECT_EQ(nm.get_node_contact_method(target).value(), direct);
  EXPECT_EQ(nm.contact_method_cache_stats(), (HitMissStats{1, 1}));

  nm.record_contact_method_result(target, direct, false);
  EXPECT_EQ(node->contact_method_failure_ts(ContactMethod::Direct{di}), raw_timestamp());
  EXPECT_EQ(nm.contact_method_kind_stats(),
            (std::map<NodeContactMethodKind, HitMissStats>{{NodeContactMethodKind::Direct, {0, 1}}}));

  nm.address_filter().punish_node_id(id, PunishmentReason::Manual);
  EXPECT_EQ(nm.get_node_contact_method(target).value(), NodeContactMethodResult::punished());
  EXPECT_EQ(nm.contact_method_cache_stats(), (HitMissStats{1, 1}));
  EXPECT_NE(nm.debug_text().find("node_contact_method_cache: 1 entries"), std::string::npos) << nm.debug_text();
}

}  // namespace
}  // namespace lumerk::contact_methods_test
