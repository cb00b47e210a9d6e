// The routing table's node searches between whole cores on the simulated
// network: twenty cores that know some of each other, and one that knows three of
// them and searches through its own RPC processor. What the asked cores
// answer is read from their tables beforehand; the questions are counted
// on the router's trace (every datagram or stream message the searcher
// sends while it searches is a find node question: nothing else runs).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/sim_cores.h"
#include "lumerk_core/rpc_processor/find_nodes/find_nodes.h"
#include "lumerk_core/routing_table/routing_table_inner.h"
#include "lumerk_core/routing_table/types/hash_coordinate.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::sim::find_nodes_sim_test {
namespace {

using testing::SimCore;
using testing::SimCoreOptions;
using testing::SimCores;

constexpr RoutingDomain kSearchDomain = RoutingDomain::PublicInternet;
constexpr std::size_t kKnownCores = 20;
constexpr std::size_t kIntroducedToSearcher = 3;

// The core's own key pair, made from its index: the same ids every run.
SimCoreOptions fixed_keys(std::size_t index) {
  SimCoreOptions options;
  // Only the test's own searches ask questions.
  options.adjust_routing_domain_hooks = testing::keep_tick_off_own_messages;
  options.adjust_config = [index](LumerkConfig& config) { testing::use_fixed_keys(config, index); };
  return options;
}

using IdSet = std::set<NodeId>;

// Core 0 searches; cores 1 to 20 stand in a ring, each knowing the two
// before and the two after it (so each answers with those four, fewer
// than an answer may hold); the searcher knows cores 1 to 3.
struct SearchWorld {
  SimCores cores{66};
  SimCore* searcher = nullptr;
  std::map<NodeId, SimCore*> by_id;
  bool ready = false;

  SearchWorld() {
    for (std::size_t i = 0; i <= kKnownCores; ++i)
      if (!cores.add_core(fixed_keys(i))) return;
    if (!cores.attach_all()) return;
    searcher = &cores.core(0);
    for (std::size_t i = 1; i <= kKnownCores; ++i) {
      SimCore& learner = cores.core(i);
      by_id.emplace(learner.node_id(), &learner);
      for (std::size_t step : std::array<std::size_t, 4>{1, 2, kKnownCores - 2, kKnownCores - 1})
        if (!cores.introduce(learner, cores.core(1 + (i - 1 + step) % kKnownCores))) return;
    }
    for (std::size_t i = 1; i <= kIntroducedToSearcher; ++i)
      if (!cores.introduce(*searcher, cores.core(i))) return;
    ready = true;
  }

  NodeSearches searches() const { return NodeSearches::of_registry(searcher->context().component_directory()); }

  // The ids of the twenty cores the searcher's table holds.
  IdSet known_to_searcher() const {
    IdSet known;
    for (const auto& [id, core] : by_id) {
      auto found = searcher->routing_table()->lookup_node_ref(id);
      if (found && *found) known.insert(id);
    }
    return known;
  }

  FilteredNodeRef searcher_ref_to(const SimCore& core) const {
    return FilteredNodeRef(searcher->routing_table()->lookup_node_ref(core.node_id()).value().value(),
                           NodeRefFilter{RoutingDomainSet{kSearchDomain}, DialInfoFilter::all()});
  }

  // The peers `asked` answers a find node question for `coordinate` with.
  IdSet answer_of(const SimCore& asked, const HashCoordinate& coordinate) const {
    IdSet ids;
    for (const SharedPeerInfo& peer : asked.routing_table()->find_peers_for_find_node(kSearchDomain, coordinate, {}))
      for (const NodeId& id : peer->node_ids()) ids.insert(id);
    return ids;
  }

  // The messages the searcher sent, per core they went to, since the trace
  // was cleared.
  std::map<SimCore*, int> questions_sent() {
    const Address own = cores.net().address_of(searcher->host());
    std::map<Address, SimCore*> by_address;
    for (const auto& [id, core] : by_id) by_address.emplace(cores.net().address_of(core->host()), core);
    std::map<SimCore*, int> sent;
    for (const TraceEntry& e : cores.net().trace()) {
      if (e.from.address != own || e.kind == TraceKind::Duplicated) continue;
      auto to = by_address.find(e.to.address);
      EXPECT_NE(to, by_address.end()) << e.to_string();
      if (to != by_address.end()) ++sent[to->second];
    }
    return sent;
  }

  // The cores the wide search asks now: the best entry for each target.
  std::vector<SimCore*> chosen_for_wide_search() const {
    const std::vector<HashCoordinate> targets = wide_search_targets(searcher->node_id(), std::nullopt).value();
    const std::shared_ptr<const EntriesWithMinState> entries =
        searcher->routing_table()->get_entries_with_min_state(raw_timestamp(), BucketEntryState::Initial);
    std::vector<SimCore*> chosen;
    for (const auto& best : RoutingTable::closest_entry_per_target(kSearchDomain, targets, {}, *entries)) {
      if (!best) continue;
      SimCore* core = by_id.at(best->node_ref().node_ids().typed_group_get(kCryptoKindLMK0).value());
      if (std::find(chosen.begin(), chosen.end(), core) == chosen.end()) chosen.push_back(core);
    }
    return chosen;
  }
};

IdSet ids_of(const std::vector<NodeRef>& refs) {
  IdSet ids;
  for (const NodeRef& ref : refs) ids.insert(ref.node_ids().typed_group_get(kCryptoKindLMK0).value());
  return ids;
}

IdSet joined(IdSet a, const IdSet& b) {
  a.insert(b.begin(), b.end());
  return a;
}

IdSet without(IdSet a, const IdSet& b) {
  for (const NodeId& id : b) a.erase(id);
  return a;
}

TEST(FindNodesOnSim, TheAnsweredPeersAreRegisteredAndEachChosenEntryIsAskedOnce) {
  SearchWorld w;
  ASSERT_TRUE(w.ready);
  const NodeSearches searches = w.searches();
  const NodeId own = w.searcher->node_id();
  ASSERT_EQ(w.known_to_searcher().size(), kIntroducedToSearcher);

  // Close to self, asking core 1: every peer of its answer is in the table
  // and listed (nothing is live yet), and core 1 got one question.
  SimCore& first = w.cores.core(1);
  const IdSet first_answer = without(w.answer_of(first, hash_coordinate_of(own)), {own});
  ASSERT_FALSE(without(first_answer, w.known_to_searcher()).empty()) << "core 1 knows nothing new";
  w.cores.net().clear_trace();
  auto self_found =
      w.cores.run(searches.find_nodes_close_to_self(kCryptoKindLMK0, w.searcher_ref_to(first), {}, nullptr));
  ASSERT_TRUE(self_found) << self_found.error().to_string();
  ASSERT_TRUE(self_found->is_value());
  EXPECT_EQ(ids_of(self_found->value()), first_answer);
  const IdSet after_self = w.known_to_searcher();
  EXPECT_EQ(after_self, joined(first_answer, {first.node_id(), w.cores.core(2).node_id(), w.cores.core(3).node_id()}));
  EXPECT_EQ(w.questions_sent(), (std::map<SimCore*, int>{{&first, 1}}));

  // Wide: one question per distinct chosen entry, none to anyone else;
  // afterwards the table holds every answered peer, and the new ones are
  // the search's list.
  const std::vector<SimCore*> chosen = w.chosen_for_wide_search();
  ASSERT_GE(chosen.size(), 2u);
  IdSet answered;
  std::map<SimCore*, int> one_each;
  for (SimCore* core : chosen) {
    answered = joined(answered, w.answer_of(*core, hash_coordinate_of(core->node_id())));
    one_each[core] = 1;
  }
  answered.erase(own);
  w.cores.net().clear_trace();
  auto live = std::make_shared<const LiveNodeIds>(after_self.begin(), after_self.end());
  auto wide = w.cores.run(searches.find_new_nodes_wide(kCryptoKindLMK0, kSearchDomain, {}, live));
  ASSERT_TRUE(wide) << wide.error().to_string();
  EXPECT_EQ(w.questions_sent(), one_each);
  EXPECT_EQ(w.known_to_searcher(), joined(after_self, answered));
  EXPECT_EQ(ids_of(*wide), without(answered, after_self));
}

TEST(FindNodesOnSim, ADroppedWideSearchKeepsThePeersOfTheAnswersThatCame) {
  SearchWorld w;
  ASSERT_TRUE(w.ready);
  const NodeSearches searches = w.searches();
  const NodeId own = w.searcher->node_id();
  const IdSet before = w.known_to_searcher();

  // The last chosen core answers three seconds late; the search is dropped
  // after one second, when the others have answered.
  const std::vector<SimCore*> chosen = w.chosen_for_wide_search();
  ASSERT_GE(chosen.size(), 2u);
  SimCore* late = chosen.back();
  LinkParams slow = w.cores.net().link(late->host(), w.searcher->host());
  slow.latency = std::chrono::seconds(3);
  w.cores.net().set_link(late->host(), w.searcher->host(), slow);
  IdSet answered;
  for (SimCore* core : chosen)
    if (core != late) answered = joined(answered, w.answer_of(*core, hash_coordinate_of(core->node_id())));
  answered.erase(own);
  const IdSet late_only =
      without(without(w.answer_of(*late, hash_coordinate_of(late->node_id())), answered), joined(before, {own}));

  auto dropped = w.cores.run(timeout(1000, searches.find_new_nodes_wide(kCryptoKindLMK0, kSearchDomain, {}, nullptr)));
  EXPECT_FALSE(dropped);
  EXPECT_EQ(w.known_to_searcher(), joined(before, answered));
  // The late answer finds nobody waiting: its peers stay unknown.
  w.cores.run_for(5000);
  EXPECT_EQ(w.known_to_searcher(), joined(before, answered));
  for (const NodeId& id : late_only) EXPECT_EQ(w.known_to_searcher().count(id), 0u) << id.to_string();
}

}  // namespace
}  // namespace lumerk::sim::find_nodes_sim_test
