// The node search between whole cores on the simulated network: a core
// finds a node it has never heard of by asking the peers it knows for their
// peers closest to the id, and a relay forwards an envelope to a recipient
// it learns of only through such a search.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/sim_cores.h"
#include "lumerk_core/net_base/routes/safety_selection.h"
#include "lumerk_tools/clock_source.h"

namespace lumerk::sim::node_search_sim_test {
namespace {

using testing::SimCore;
using testing::SimCores;

// Who knows whom: `learner` has `known` in its table.
struct Knows {
  std::size_t learner;
  std::size_t known;
};

// `count` public cores, attached, each knowing only the ones `knows` lists.
struct KnownWorld {
  SimCores cores;

  KnownWorld(uint64_t seed, std::size_t count, const std::vector<Knows>& knows) : cores(seed) {
    for (std::size_t i = 0; i < count; ++i) EXPECT_NE(cores.add_core(), nullptr);
    EXPECT_TRUE(cores.attach_all());
    for (const Knows& k : knows) {
      auto introduced = cores.introduce(cores.core(k.learner), cores.core(k.known));
      EXPECT_TRUE(introduced) << k.learner << " learning " << k.known << ": " << introduced.error().to_string();
    }
  }
  bool complete(std::size_t count) const { return cores.size() == count; }

  bool has_entry(std::size_t at, const NodeId& id) {
    auto looked_up = cores.core(at).routing_table()->lookup_node_ref(id);
    EXPECT_TRUE(looked_up) << looked_up.error().to_string();
    return looked_up && looked_up->has_value();
  }

  // The core's search for `id`, and the simulated time it took.
  struct Resolved {
    RPCResult<std::optional<NodeRef>> found;
    int64_t took_ms;
  };
  Resolved resolve(std::size_t at, NodeId id) {
    const int64_t start_ns = clock_source().steady_ns();
    auto found = cores.run(cores.core(at).rpc()->resolve_node(std::move(id), SafetySelection::unsafe()));
    return {std::move(found), (clock_source().steady_ns() - start_ns) / 1'000'000};
  }
};

constexpr std::size_t kTenCores = 10;

// Core 0 asks; the others form a tree with dead ends, and the target, core
// 9, is known to core 8 alone, four answers away from core 0.
const std::vector<Knows> kSearchTree = {
    {0, 1}, {0, 2}, {1, 3}, {1, 4}, {2, 5}, {3, 6}, {4, 7}, {6, 8}, {8, 9}, {5, 2}, {7, 1},
};

TEST(NodeSearchOnSim, ANodeAbsentFromTheAskersTableIsFoundThroughFindNode) {
  KnownWorld w(72, kTenCores, kSearchTree);
  ASSERT_TRUE(w.complete(kTenCores));
  const NodeId target = w.cores.core(9).node_id();
  ASSERT_FALSE(w.has_entry(0, target));
  for (std::size_t i = 1; i < 8; ++i) ASSERT_FALSE(w.has_entry(i, target)) << "core " << i;

  KnownWorld::Resolved r = w.resolve(0, target);
  ASSERT_TRUE(r.found) << r.found.error().to_string();
  ASSERT_TRUE(r.found->has_value()) << "the search did not find core 9";
  EXPECT_EQ((*r.found)->node_ids().typed_group_get(kCryptoKindLMK0), target);
  EXPECT_TRUE(w.has_entry(0, target)) << "the found node is in the asker's table";
  // Found as soon as core 8 answered, far from the search's deadline.
  EXPECT_LT(r.took_ms, 10'000);
  // The cores on the way were registered too; the asker's own first look
  // now finds the target.
  EXPECT_TRUE(w.has_entry(0, w.cores.core(8).node_id()));
  KnownWorld::Resolved again = w.resolve(0, target);
  ASSERT_TRUE(again.found && again.found->has_value());
}

TEST(NodeSearchOnSim, AMissingIdGivesNoneAfterTenSecondsOfSimulatedTime) {
  KnownWorld w(73, kTenCores, kSearchTree);
  ASSERT_TRUE(w.complete(kTenCores));
  const NodeId missing(kCryptoKindLMK0, BareNodeId(std::vector<uint8_t>(32, 0x5a)));

  KnownWorld::Resolved r = w.resolve(0, missing);
  ASSERT_TRUE(r.found) << r.found.error().to_string();
  EXPECT_FALSE(r.found->has_value());
  // Every core of the tree answered within the first second; the search
  // then waits out its ten seconds and gives up.
  EXPECT_GE(r.took_ms, 10'000);
  EXPECT_LT(r.took_ms, 12'000);
  // What the answers taught the asker stays: the whole tree.
  for (std::size_t i = 1; i < kTenCores; ++i) EXPECT_TRUE(w.has_entry(0, w.cores.core(i).node_id())) << "core " << i;
}

// Core 0 sends, core 1 relays for it, core 2 knows the recipient, core 3.
constexpr std::size_t kSender = 0, kRelay = 1, kHolder = 2, kRecipient = 3;

// The relay's dial info of `protocol` as its peer info lists it.
std::optional<DialInfo> dial_info_of(const SimCore& core, ProtocolType protocol) {
  const SharedPeerInfo peer_info = core.introduction();
  if (!peer_info) return std::nullopt;
  for (const DialInfoDetail& d : peer_info->node_info().dial_info_detail_list())
    if (d.dial_info.protocol_type() == protocol) return d.dial_info;
  return std::nullopt;
}

// An envelope from the sender for the recipient, sent to the relay.
void send_through_relay(KnownWorld& w) {
  SimCore& sender = w.cores.core(kSender);
  const std::optional<DialInfo> relay_udp = dial_info_of(w.cores.core(kRelay), ProtocolType::UDP);
  ASSERT_TRUE(relay_udp);
  auto recipient = sender.routing_table()->lookup_node_ref(w.cores.core(kRecipient).node_id());
  ASSERT_TRUE(recipient && recipient->has_value());
  FilteredNetworkNodeRef to{std::make_shared<NodeRef>(std::move(**recipient)), std::nullopt, std::nullopt, std::nullopt,
                            Sequencing::PreferUnordered};
  const std::vector<uint8_t> body = {'t', 'h', 'r', 'o', 'u', 'g', 'h', ' ', 'A'};
  auto sent = w.cores.run(sender.network_manager()->send_envelope(std::move(to), relay_udp, body));
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_TRUE(sent->network_result.is_value()) << sent->network_result.debug_text();
}

// The relay's workers search for the recipient, off the receive routine
// (a search there would hold the flow the find node answers come on).
TEST(NodeSearchOnSim, ARelayFindsARecipientKnownOnlyToAThirdNode) {
  // The sender knows the relay and the recipient; the relay knows only the
  // holder, which knows the recipient.
  KnownWorld w(74, 4, {{kSender, kRelay}, {kSender, kRecipient}, {kRelay, kHolder}, {kHolder, kRecipient}});
  ASSERT_TRUE(w.complete(4));
  const NodeId sender_id = w.cores.core(kSender).node_id();
  const NodeId recipient_id = w.cores.core(kRecipient).node_id();
  w.cores.core(kRelay).network_manager()->add_to_client_allowlist(sender_id);
  ASSERT_FALSE(w.has_entry(kRelay, recipient_id));
  ASSERT_FALSE(w.has_entry(kRecipient, sender_id));

  send_through_relay(w);
  // The recipient registers the sender of an envelope it opens; the sender
  // never sent it anything directly.
  EXPECT_TRUE(w.cores.run_until([&] { return w.has_entry(kRecipient, sender_id); }, 5'000, 10))
      << "the relayed envelope did not reach the recipient";
  EXPECT_TRUE(w.has_entry(kRelay, recipient_id)) << "the relay learnt the recipient from the holder";
}

TEST(NodeSearchOnSim, ARelayDropsAnEnvelopeForARecipientNobodyItAsksKnows) {
  // As above, but the holder does not know the recipient either: the relay
  // drops the envelope.
  KnownWorld w(75, 4, {{kSender, kRelay}, {kSender, kRecipient}, {kRelay, kHolder}});
  ASSERT_TRUE(w.complete(4));
  const NodeId sender_id = w.cores.core(kSender).node_id();
  w.cores.core(kRelay).network_manager()->add_to_client_allowlist(sender_id);

  send_through_relay(w);
  // Well past any delivery: nothing reached the recipient.
  w.cores.run_for(12'000);
  EXPECT_FALSE(w.has_entry(kRecipient, sender_id));
  EXPECT_FALSE(w.has_entry(kRelay, w.cores.core(kRecipient).node_id()));
}

}  // namespace
}  // namespace lumerk::sim::node_search_sim_test
