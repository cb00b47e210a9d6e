// The node searches over a real routing table, asking a find node double
// that answers with scripted peers and counts the questions: the wide
// search's targets, choices and de-duplications, the filters of the
// close-to searches, failed questions, and a search dropped mid-way.
#include "lumerk_core/rpc_processor/find_nodes/find_nodes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/routing_table/tests/routing_table_domains_double.h"
#include "lumerk_core/routing_table/tests/selection_fixture.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/race.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/wait_queue.h"

namespace lumerk::find_nodes_test {
namespace {

using testing::EntrySpec;
using testing::id_near_own;
using testing::Want;

constexpr RoutingDomain kFindPI = RoutingDomain::PublicInternet;
constexpr CryptoKind kFindOtherKind = CryptoKind::from_chars("XYZZ");
const std::vector<Capability> kFindCaps = {Capability::from_chars("RLAY"), Capability::from_chars("SGNL"),
                                           Capability::from_chars("ROUT"), Capability::from_chars("DIAL")};

// A peer as an answer carries it: signed (a placeholder), one public
// dial info of its own.
SharedPeerInfo answered_peer(const NodeId& id, int host) {
  NodeInfo info = NodeInfo::create(10, {testing::kEnv0}, {}, kFindCaps, ProtocolTypeSet::all(), AddressTypeSet::all(),
                                   {testing::udp("203.0.113." + std::to_string(host) + ":5150")}, {});
  return std::make_shared<const PeerInfo>(
      kFindPI, NodeIdGroup::typed_group_from_value(id), std::move(info), std::vector<uint8_t>{1},
      std::vector<Signature>{Signature(kCryptoKindLMK0, BareSignature(std::vector<uint8_t>(64, 1)))});
}

// What one asked node does: answer with peers, fail with a network
// outcome or an error, or never answer (until the question is dropped).
struct Script {
  PeerList peers;
  std::optional<NetworkResult<PeerList>> outcome;
  std::optional<RPCError> error;
  bool silent = false;
};

struct Question {
  NodeId asked;
  HashCoordinate coordinate;
  std::vector<Capability> capabilities;
  NodeRefFilter filter;
  SafetySelection safety;
};

// The find node question, answered from scripts by the asked node's id.
class FindNodeScripts {
 public:
  std::map<NodeId, Script> scripts;

  FindNodeAsk ask() {
    return [this](Destination d, HashCoordinate c, std::vector<Capability> caps) {
      return answer(std::move(d), std::move(c), std::move(caps));
    };
  }
  std::vector<Question> questions() const {
    std::lock_guard lock(mutex_);
    return questions_;
  }
  int silent_dropped() const { return silent_dropped_.load(); }
  // Completes once `n` questions were answered.
  Awaitable<void> answered(std::size_t n) {
    auto waiting = waiters_.wait([this, n] { return answered_ >= n; });
    co_await std::move(waiting);
  }

 private:
  Awaitable<RPCNetworkResult<PeerList>> answer(Destination d, HashCoordinate c, std::vector<Capability> caps) {
    const Destination::Direct* direct = d.as_direct();
    EXPECT_NE(direct, nullptr);
    const NodeId asked = direct->node.node_ref().best_node_id();
    Script script;
    {
      std::lock_guard lock(mutex_);
      questions_.push_back({asked, c, caps, direct->node.filter(), direct->safety_selection});
      if (auto it = scripts.find(asked); it != scripts.end()) script = it->second;
    }
    if (script.silent) {
      asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
      try {
        auto waiting = never.async_wait(asio::use_awaitable);
        co_await std::move(waiting);
      } catch (...) {
        ++silent_dropped_;
        throw;
      }
    }
    RPCNetworkResult<PeerList> out = NetworkResult<PeerList>::ok(script.peers);
    if (script.error)
      out = err(*script.error);
    else if (script.outcome)
      out = *script.outcome;
    {
      std::lock_guard lock(mutex_);
      ++answered_;
      waiters_.notify_all();
    }
    co_return out;
  }

  mutable std::mutex mutex_;
  WaitQueue<> waiters_{mutex_};
  std::vector<Question> questions_;
  std::size_t answered_ = 0;
  std::atomic<int> silent_dropped_{0};
};

// A table whose routing domains take the answered peers, a runtime to run
// the searches on and the double they ask.
struct FindNodesFixture : testing::SelectionFixture {
  std::shared_ptr<testing::RoutingTableDomainsDouble> domains = std::make_shared<testing::RoutingTableDomainsDouble>();
  FindNodeScripts finder;
  Runtime runtime{2, 1};

  FindNodesFixture() {
    RoutingTableParts parts;
    parts.domains = domains;
    rt = RoutingTable::create(
        {std::make_shared<Crypto>(std::make_shared<ComponentDirectory>()), own_peer_info, {}, {}, std::move(parts)});
    rt->set_own_identity(
        NodeIdGroup::typed_group_from_value(own_id()),
        PublicKeyGroup::typed_group_from_value(PublicKey(kCryptoKindLMK0, BarePublicKey(testing::own_id_bytes()))),
        SecretKeyGroup::typed_group_from_value(
            SecretKey(kCryptoKindLMK0, BareSecretKey(std::vector<uint8_t>(32, 0x66)))));
  }
  NodeSearches searches() { return NodeSearches(rt, finder.ask()); }
  FilteredNodeRef ref_to(const SharedBucketEntry& e) const {
    return FilteredNodeRef(NodeRef(rt->weak(), e), NodeRefFilter{}.with_routing_domain(kFindPI));
  }
  bool registered(const NodeId& id) const { return rt->lookup_node_ref(id).value().has_value(); }
  Result<std::vector<NodeRef>, ErrorReport> wide(SharedLiveNodeIds live, std::optional<uint8_t> segments) {
    return runtime.block_on(
        searches().find_new_nodes_wide(kCryptoKindLMK0, kFindPI, kFindCaps, std::move(live), segments));
  }
};

std::vector<NodeId> sorted(std::vector<NodeId> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<NodeId> ids_of(const std::vector<NodeRef>& refs) {
  std::vector<NodeId> out;
  for (const NodeRef& r : refs) out.push_back(r.best_node_id());
  std::sort(out.begin(), out.end());
  return out;
}

std::size_t lines_starting(log::ScopedCapture& capture, log::Level level, std::string_view target,
                           std::string_view start) {
  std::size_t n = 0;
  for (const auto& r : capture->matching(level, target))
    if (r.message.starts_with(start)) ++n;
  return n;
}

TEST(WideSearchTargets, SegmentsCutTheDistanceFromTheOwnIdIntoEqualSlices) {
  const NodeId own = id_near_own(0, 0);
  struct Case {
    std::optional<uint8_t> segments;
    std::vector<uint8_t> first_bytes;  // byte 0 of each target XOR the own id's
  };
  std::vector<uint8_t> sixteen, sixty_four;
  for (int i = 0; i < 16; ++i) sixteen.push_back(static_cast<uint8_t>(0x08 + 0x10 * i));
  for (int i = 0; i < 64; ++i) sixty_four.push_back(static_cast<uint8_t>(0x02 + 0x04 * i));
  const std::vector<Case> cases = {
      {std::nullopt, sixteen}, {16, sixteen}, {3, {0x2A, 0x7F, 0xD4}}, {2, {0x40, 0xC0}}, {64, sixty_four}};
  for (const Case& c : cases) {
    auto targets = wide_search_targets(own, c.segments);
    ASSERT_TRUE(targets) << int(c.segments.value_or(0));
    ASSERT_EQ(targets->size(), c.first_bytes.size());
    for (std::size_t i = 0; i < targets->size(); ++i) {
      const HashCoordinate& t = (*targets)[i];
      EXPECT_EQ(t.kind(), kCryptoKindLMK0);
      std::vector<uint8_t> want(own.bytes().begin(), own.bytes().end());
      want[0] ^= c.first_bytes[i];
      EXPECT_EQ(std::vector<uint8_t>(t.bytes().begin(), t.bytes().end()), want) << i;
    }
  }
  for (uint8_t bad : {0, 1, 65, 255}) {
    auto targets = wide_search_targets(own, bad);
    ASSERT_FALSE(targets) << int(bad);
    EXPECT_EQ(targets.error().to_string(), "segments must be between 2 and 64");
  }
}

TEST(WideSearch, ASegmentCountOutOfRangeOrAnEmptyTableAsksNothing) {
  FindNodesFixture f;
  for (uint8_t bad : {1, 65}) {
    auto found = f.wide(nullptr, bad);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().to_string(), "segments must be between 2 and 64");
  }
  log::ScopedCapture capture;
  auto found = f.wide(nullptr, std::nullopt);
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_TRUE(found->empty());
  EXPECT_TRUE(f.finder.questions().empty());
  EXPECT_EQ(
      lines_starting(capture, log::Level::Trace, "rtab", "find_nodes_wide: no node found closest to hash coordinate: "),
      16u);
}

// One entry is the best for every target: it is asked once, for its own
// neighbourhood, straight and only in the searched domain.
TEST(WideSearch, AnEntryChosenForSeveralTargetsIsAskedOnce) {
  FindNodesFixture f;
  const NodeId only = id_near_own(0, 0x30);
  f.make({EntrySpec{only, Want::Initial, {kFindPI}, true, kFindCaps}});
  log::ScopedCapture capture;
  auto found = f.wide(nullptr, std::nullopt);
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_TRUE(found->empty());
  const std::vector<Question> asked = f.finder.questions();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].asked, only);
  EXPECT_EQ(asked[0].coordinate, hash_coordinate_of(only));
  EXPECT_EQ(asked[0].capabilities, kFindCaps);
  EXPECT_EQ(asked[0].filter.routing_domain_set, RoutingDomainSet{kFindPI});
  EXPECT_FALSE(asked[0].safety.is_safe());
  EXPECT_EQ(lines_starting(capture, log::Level::Trace, "rtab", "find_nodes_wide: duplicate node found: "), 15u);
}

// Two entries, each the best of one of two segments. Their answers share a
// peer, and hold a live one, a punished one and a dead one.
struct TwoAskedFixture : FindNodesFixture {
  const NodeId near = id_near_own(0, 0x40);
  const NodeId far = id_near_own(0, 0xC0);
  const NodeId shared = id_near_own(5, 0x01);
  const NodeId live = id_near_own(5, 0x02);
  const NodeId punished = id_near_own(5, 0x03);
  const NodeId dead = id_near_own(5, 0x04);
  const NodeId fresh = id_near_own(5, 0x05);
  SharedLiveNodeIds live_ids = std::make_shared<const LiveNodeIds>(LiveNodeIds{live});
  std::vector<testing::MadeEntry> made;

  TwoAskedFixture() {
    made = make({EntrySpec{near, Want::Initial, {kFindPI}, true, kFindCaps},
                 EntrySpec{far, Want::Initial, {kFindPI}, true, kFindCaps},
                 EntrySpec{punished, Want::Punished, {kFindPI}, true, kFindCaps},
                 EntrySpec{dead, Want::Dead, {kFindPI}, true, kFindCaps}});
    finder.scripts[near].peers = {answered_peer(shared, 11), answered_peer(live, 12), answered_peer(punished, 13)};
    finder.scripts[far].peers = {answered_peer(shared, 11), answered_peer(dead, 14), answered_peer(fresh, 15)};
  }
  const SharedBucketEntry& entry(const NodeId& id) const {
    for (const auto& m : made)
      if (m.spec.id == id) return m.entry;
    throw std::runtime_error("no such entry");
  }
};

TEST(WideSearch, PeersOfAllAnswersAreRegisteredAndTheNewOnesListedOnce) {
  TwoAskedFixture f;
  log::ScopedCapture capture;
  auto found = f.wide(f.live_ids, 2);
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(ids_of(*found), sorted({f.shared, f.dead, f.fresh}));
  std::vector<NodeId> asked;
  for (const Question& q : f.finder.questions()) asked.push_back(q.asked);
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, sorted({f.near, f.far}));
  for (const NodeId& id : {f.shared, f.live, f.punished, f.dead, f.fresh}) EXPECT_TRUE(f.registered(id));
  // The dead peer is listed although it stays dead.
  EXPECT_EQ(NodeRef(f.rt->weak(), f.entry(f.dead)).state(raw_timestamp()), BucketEntryState::Dead);
  EXPECT_EQ(
      lines_starting(capture, log::Level::Trace, "rtab", "find_nodes_wide: duplicate node found near target node: "),
      1u);
}

TEST(CloseToSearches, SelfFiltersTheAnswerAndTheNodesOwnNeighbourhoodDoesNot) {
  TwoAskedFixture f;
  auto self = f.runtime.block_on(
      f.searches().find_nodes_close_to_self(kCryptoKindLMK0, f.ref_to(f.entry(f.near)), kFindCaps, f.live_ids));
  ASSERT_TRUE(self && self->is_value());
  EXPECT_EQ(ids_of(self->value()), (std::vector<NodeId>{f.shared}));
  EXPECT_TRUE(f.registered(f.live));

  auto theirs = f.runtime.block_on(
      f.searches().find_nodes_close_to_node_ref(kCryptoKindLMK0, f.ref_to(f.entry(f.near)), kFindCaps));
  ASSERT_TRUE(theirs && theirs->is_value());
  EXPECT_EQ(ids_of(theirs->value()), sorted({f.shared, f.live, f.punished}));

  const std::vector<Question> asked = f.finder.questions();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].coordinate, hash_coordinate_of(f.own_id()));
  EXPECT_EQ(asked[1].coordinate, hash_coordinate_of(f.near));

  auto no_kind = f.runtime.block_on(
      f.searches().find_nodes_close_to_node_ref(kFindOtherKind, f.ref_to(f.entry(f.near)), kFindCaps));
  ASSERT_FALSE(no_kind);
  EXPECT_EQ(no_kind.error().to_string(), "no target node ids for this crypto kind");
  EXPECT_EQ(f.finder.questions().size(), 2u);
}

// A failed question: the close-to searches pass it on; in the wide search
// it is logged and adds nothing, while the other search's peers count.
TEST(FailedQuestions, PassOnFromOneSearchAndAreLoggedInTheWideOne) {
  TwoAskedFixture f;
  f.finder.scripts[f.near] = Script{{}, NetworkResult<PeerList>::timeout(), std::nullopt, false};
  f.finder.scripts[f.far].error = RPCError::try_again("not started up");
  auto timed_out =
      f.runtime.block_on(f.searches().find_nodes_close_to_node_id(f.ref_to(f.entry(f.near)), f.fresh, kFindCaps));
  ASSERT_TRUE(timed_out);
  EXPECT_TRUE(timed_out->is_timeout());
  auto failed = f.runtime.block_on(
      f.searches().find_nodes_close_to_self(kCryptoKindLMK0, f.ref_to(f.entry(f.far)), kFindCaps, f.live_ids));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), RPCError::try_again("not started up").to_string());

  log::ScopedCapture capture;
  auto found = f.wide(f.live_ids, 2);
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_TRUE(found->empty());
  EXPECT_EQ(lines_starting(capture, log::Level::Error, "rtab",
                           "find_nodes_close_to_node_ref failed for " + f.far.to_string() + ": "),
            1u);
  const auto lines = capture->matching(log::Level::Debug, "network_result");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].message.starts_with("Timeout at ")) << lines[0].message;
  EXPECT_NE(lines[0].message.find(" in RoutingTable::find_new_nodes_wide: crypto_kind=LMK0 target_node_ref=" +
                                  f.near.to_string() + " capabilities=[RLAY, SGNL, ROUT, DIAL]"),
            std::string::npos)
      << lines[0].message;
}

// One asked node answers, the other never does: dropping the search ends
// the open question and keeps the peers registered so far.
TEST(WideSearch, DroppedMidWayItKeepsThePeersAlreadyRegistered) {
  TwoAskedFixture f;
  f.finder.scripts[f.far].silent = true;
  auto raced = f.runtime.block_on(race_first(
      f.searches().find_new_nodes_wide(kCryptoKindLMK0, kFindPI, kFindCaps, f.live_ids, 2), f.finder.answered(1)));
  EXPECT_FALSE(raced.has_value());
  EXPECT_EQ(f.finder.questions().size(), 2u);
  EXPECT_EQ(f.finder.silent_dropped(), 1);
  for (const NodeId& id : {f.shared, f.live, f.punished}) EXPECT_TRUE(f.registered(id));
  EXPECT_FALSE(f.registered(f.fresh));
}

// In a core the searches ask the registry's RPC processor: one not started
// refuses, and its error is the search's, unchanged.
TEST(RegistrySearches, AskTheRegistrysProcessorAndPassOnItsRefusal) {
  FindNodesFixture f;
  const NodeId asked = id_near_own(0, 0x40);
  const auto made = f.make({EntrySpec{asked, Want::Initial, {kFindPI}, true, kFindCaps}});
  auto registry = std::make_shared<ComponentDirectory>();
  registry->register_component<RoutingTable>(f.rt);
  registry->register_component<RPCProcessor>(
      std::make_shared<RPCProcessor>(RPCProcessorDeps{registry}, LumerkConfigInternalRPC{}, 1));
  const NodeSearches searches = NodeSearches::of_registry(registry);
  const std::string refusal = "[RPCError: TryAgain(not started up: Not started)]";

  auto found =
      f.runtime.block_on(searches.find_nodes_close_to_node_ref(kCryptoKindLMK0, f.ref_to(made[0].entry), kFindCaps));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().to_string(), refusal);

  log::ScopedCapture capture;
  auto wide = f.runtime.block_on(searches.find_new_nodes_wide(kCryptoKindLMK0, kFindPI, kFindCaps, nullptr));
  ASSERT_TRUE(wide) << wide.error().to_string();
  EXPECT_TRUE(wide->empty());
  EXPECT_EQ(lines_starting(capture, log::Level::Error, "rtab",
                           "find_nodes_close_to_node_ref failed for " + asked.to_string() + ": " + refusal),
            1u);
  registry->release_all();
}

}  // namespace
}  // namespace lumerk::find_nodes_test
