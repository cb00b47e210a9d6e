// The route store: route set ids, registration and release with their
// counts, the dead-route report, and the content's persistence through a
// real table store.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"
#include "lumerk_core/routing_table/tests/table_fixture.h"
#include "lumerk_core/table_store/tests/table_store_test_support.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::route_spec_store_test {
namespace {

using namespace lumerk::testing;

PublicKey store_key(uint8_t fill, CryptoKind kind = kCryptoKindLMK0) {
  return PublicKey(kind, BarePublicKey(std::vector<uint8_t>(32, fill)));
}
SecretKey store_secret(uint8_t fill, CryptoKind kind = kCryptoKindLMK0) {
  return SecretKey(kind, BareSecretKey(std::vector<uint8_t>(32, fill)));
}

RouteSetSpecDetail route_set(uint8_t key_fill, std::vector<NodeId> hops, bool automatic,
                             RouteSetSpecDetailStats stats = {}) {
  return RouteSetSpecDetail::restore({{store_key(key_fill), {store_secret(key_fill), std::move(hops)}}},
                                     DirectionSet{Direction::Inbound, Direction::Outbound}, Stability::Reliable,
                                     SequenceOrderingSet{SequenceOrdering::Ordered}, automatic, std::move(stats));
}

RouteId id_of(uint8_t key_fill) { return route_id_for_keys({store_key(key_fill)}).value(); }

std::vector<std::string> store_lines(const log::CaptureSink& sink, log::Level level) {
  std::vector<std::string> out;
  for (const auto& r : sink.matching(level)) out.push_back(r.message);
  return out;
}

// A routing table with three hop entries, and a store whose events and
// reports are recorded.
struct StoreFixture {
  TableFixture table;
  NodeId a = id_near_own(0, 0x80);
  NodeId b = id_near_own(0, 0x40);
  NodeId c = id_near_own(0, 0x20);
  std::vector<RouteAllocationEvent> events;
  std::vector<std::pair<std::vector<RouteId>, std::vector<RouteId>>> reports;
  RouteSpecStore store{"test-key", outlets()};

  StoreFixture() {
    for (const NodeId& id : {a, b, c}) table.add(id);
  }
  RouteSpecStoreOutlets outlets() {
    return {[this](RouteAllocationEvent e) -> std::optional<std::string> {
              events.push_back(std::move(e));
              return std::nullopt;
            },
            [this](std::vector<RouteId> released, std::vector<RouteId> dropped) {
              reports.emplace_back(std::move(released), std::move(dropped));
            }};
  }
  std::vector<NodeRef> refs(const std::vector<NodeId>& ids) const {
    std::vector<NodeRef> out;
    for (const NodeId& id : ids) out.push_back(table.rt->lookup_node_ref(id).value().value());
    return out;
  }
  APIResult<void> add(uint8_t key_fill, const std::vector<NodeId>& hops, bool automatic) {
    return store.add_allocated_route(id_of(key_fill), route_set(key_fill, hops, automatic), refs(hops));
  }
  uint64_t used(const NodeId& id) const {
    return store.with_cache([&](const RouteSpecStoreCache& c) { return c.used_node_count({id}); });
  }
  uint64_t used_end(const NodeId& id) const {
    return store.with_cache([&](const RouteSpecStoreCache& c) { return c.used_end_node_count({id}); });
  }
  uint64_t hop_count_of(const std::vector<NodeId>& hops) const {
    const auto key = compute_hop_cache_key(kCryptoKindLMK0, refs(hops)).value();
    return store.with_cache([&](const RouteSpecStoreCache& c) { return c.hop_cache_count(key); });
  }
};

TEST(RouteSpecStoreIds, DerivedFromTheSortedKeys) {
  const CryptoKind other = CryptoKind::from_chars("ABCD");
  auto one = route_id_for_keys({store_key(1), store_key(2, other)});
  auto two = route_id_for_keys({store_key(2, other), store_key(1)});
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, *two);
  EXPECT_EQ(one->kind(), kCryptoKindLMK0);
  EXPECT_NE(*one, id_of(1));
  EXPECT_EQ(route_id_for_keys({}).error().to_string(), "Internal: no compatible crypto kinds in route");
  EXPECT_FALSE(route_id_for_keys({store_key(2, other)}));
}

TEST(RouteSpecStoreRegister, RefusalsChangeNothing) {
  StoreFixture f;
  ASSERT_TRUE(f.add(1, {f.a, f.b}, true));
  const RouteId id = id_of(9);
  const RouteSetSpecDetail empty_keys =
      RouteSetSpecDetail::restore({}, DirectionSet{Direction::Outbound}, Stability::Reliable,
                                  SequenceOrderingSet{SequenceOrdering::Ordered}, true, {});
  const RouteSetSpecDetail other_secret = RouteSetSpecDetail::restore(
      {{store_key(9), {store_secret(9, CryptoKind::from_chars("ABCD")), {f.c}}}}, DirectionSet{Direction::Outbound},
      Stability::Reliable, SequenceOrderingSet{SequenceOrdering::Ordered}, true, {});
  const RouteSetSpecDetail fresh = route_set(9, {f.c}, true);
  const RouteSetSpecDetail duplicate = route_set(1, {f.c}, true);
  const struct {
    const RouteSetSpecDetail& detail;
    std::vector<NodeRef> hops;
    std::string message;
  } cases[] = {
      {empty_keys, f.refs({f.c}), "Internal: route set keys should not be empty: id=" + id.to_string()},
      {other_secret, f.refs({f.c}),
       "Internal: route set secrets should have the same kinds as route set keys: id=" + id.to_string()},
      {fresh, {}, "Internal: hop node refs should not be empty: id=" + id.to_string()},
      {duplicate, f.refs({f.c}),
       "Internal: route with duplicate public key: key=" + store_key(1).to_string() + ", id=" + id.to_string()},
  };
  for (const auto& c : cases) {
    RouteSpecStoreCache cache;
    ASSERT_TRUE(cache.register_allocated_route(id_of(1), route_set(1, {f.a, f.b}, true), f.refs({f.a, f.b})));
    auto refused = cache.register_allocated_route(id, c.detail, c.hops);
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error().to_string(), c.message);
    EXPECT_EQ(cache.allocated_route_ids(), std::vector<RouteId>{id_of(1)});
    EXPECT_EQ(cache.used_node_count({f.c}), 0u);
  }
  // Through the store a refusal leaves the content alone too.
  auto refused = f.store.add_allocated_route(id, route_set(1, {f.c}, true), f.refs({f.c}));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(f.store.with_content([&](const RouteSpecStoreContent& c) { return c.detail(id) != nullptr; }));
  EXPECT_EQ(f.events.size(), 1u);
}

TEST(RouteSpecStoreRegister, CountsRiseAndFallBackToZero) {
  StoreFixture f;
  ASSERT_TRUE(f.add(1, {f.a, f.b}, true));
  // The same hops again count twice in the hop cache.
  ASSERT_TRUE(f.add(2, {f.a, f.b}, false));
  ASSERT_TRUE(f.add(3, {f.c}, false));
  EXPECT_EQ(f.hop_count_of({f.a, f.b}), 2u);
  EXPECT_EQ(f.used(f.a), 2u);
  EXPECT_EQ(f.used_end(f.a), 0u);
  EXPECT_EQ(f.used_end(f.b), 2u);
  // A single hop is both a used node and an end node.
  EXPECT_EQ(f.used(f.c), 1u);
  EXPECT_EQ(f.used_end(f.c), 1u);
  EXPECT_EQ(f.store.route_id_for_key(store_key(2)), id_of(2));
  EXPECT_EQ(f.store.allocated_route_id_for_key(store_key(2)), id_of(2));
  EXPECT_EQ(f.store.get_allocated_route_view(id_of(2))->first_key, store_key(2));
  EXPECT_EQ(f.store.allocated_route_info(id_of(1))->get_secret_key(store_key(1)).value(), store_secret(1));
  ASSERT_EQ(f.events.size(), 3u);
  EXPECT_EQ(f.events[0].allocated, std::vector<RouteId>{id_of(1)});

  EXPECT_TRUE(f.store.release_allocated_route(id_of(1)));
  EXPECT_EQ(f.hop_count_of({f.a, f.b}), 1u);
  // An automatic set is not reported; the event carries the id.
  ASSERT_EQ(f.events.size(), 4u);
  EXPECT_TRUE(f.events[3].allocated.empty());
  EXPECT_EQ(f.events[3].released, std::vector<RouteId>{id_of(1)});
  f.store.report_dead_routes();
  EXPECT_TRUE(f.reports.empty());

  EXPECT_TRUE(f.store.release_allocated_route(id_of(2)));
  EXPECT_TRUE(f.store.release_allocated_route(id_of(3)));
  EXPECT_FALSE(f.store.release_allocated_route(id_of(3)));
  EXPECT_EQ(f.events.size(), 6u);
  EXPECT_TRUE(f.store.with_cache([](const RouteSpecStoreCache& c) { return c.empty(); }));
  EXPECT_EQ(f.store.route_id_for_key(store_key(2)), std::nullopt);
  EXPECT_EQ(f.store.set_route_published(id_of(2), true).error().to_string(), "Invalid target: route does not exist");

  // The application's sets land in the next dead-route update, once.
  f.store.report_dead_routes();
  ASSERT_EQ(f.reports.size(), 1u);
  EXPECT_EQ(f.reports[0].first, (std::vector<RouteId>{id_of(2), id_of(3)}));
  EXPECT_TRUE(f.reports[0].second.empty());
  f.store.report_dead_routes();
  EXPECT_EQ(f.reports.size(), 1u);
}

TEST(RouteSpecStoreRegister, CountsFallUnderTheIdsOfTheRegistration) {
  StoreFixture f;
  ASSERT_TRUE(f.add(1, {f.a, f.b}, false));
  // The end hop gains an id of another kind while the route lives.
  const NodeId late(CryptoKind::from_chars("ABCD"), BareNodeId(std::vector<uint8_t>(32, 0x77)));
  f.refs({f.b})[0].operate_mut([&](BucketEntryInner& e) { ASSERT_TRUE(e.update_node_ids({f.b, late})); });
  log::ScopedCapture capture;
  EXPECT_TRUE(f.store.release_allocated_route(id_of(1)));
  EXPECT_TRUE(store_lines(capture.sink(), log::Level::Error).empty());
  EXPECT_EQ(f.used(f.b) + f.used_end(f.b) + f.used(late) + f.used_end(late), 0u);
  EXPECT_TRUE(f.store.with_cache([](const RouteSpecStoreCache& c) { return c.empty(); }));
}

TEST(RouteSpecStoreRegister, ContentOverwriteIsLoggedAndKeepsTheNewKeys) {
  RouteSpecStoreContent content;
  log::ScopedCapture capture;
  content.insert_detail(id_of(1), route_set(1, {node_id(1)}, true), "k");
  content.insert_detail(id_of(1), route_set(1, {node_id(2)}, false), "k");
  EXPECT_EQ(store_lines(capture.sink(), log::Level::Error),
            std::vector<std::string>{"route set detail already exists, overwriting: " + id_of(1).to_string()});
  EXPECT_FALSE(content.detail(id_of(1))->automatic());
  EXPECT_EQ(content.id_for_key(store_key(1)), id_of(1));
  EXPECT_TRUE(content.take_detail(id_of(1)));
  EXPECT_EQ(content.id_for_key(store_key(1)), std::nullopt);
  EXPECT_FALSE(content.take_detail(id_of(1)));
}

std::string content_fixture() {
  std::ifstream in(source_dir() / "lumerk_core/routing_table/route_spec_store/tests/data/route_spec_store_content.json",
                   std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

RouteSetSpecDetailStats sample_stats(Timestamp created) {
  RouteSetSpecDetailStats s;
  s.created_ts = created;
  s.latency = {10, 20, 30, 40, 50, 60, 70};
  s.transfer.down = {1000, 9, 5, 1};
  s.transfer.up = {2000, 8, 4, 2};
  AnswerStats a;
  a.span = 60'000'000;
  a.questions = 7;
  a.answers = 6;
  a.lost_questions = 1;
  s.answer_by_ordering = {{SequenceOrdering::Ordered, a}};
  return s;
}

struct PersistFixture : StoreFixture {
  Runtime rt{2, 2};
  TempDir dir;
  tstest::Core core{rt, tstest::test_config(dir.path())};

  PersistFixture() { EXPECT_TRUE(core.start()); }
  std::shared_ptr<TableStore> tstore() { return core.tstore().shared_from_this(); }
};

TEST(RouteSpecStorePersistence, SavedSetsComeBackUnderTheirIdsWithTheirStatistics) {
  PersistFixture f;
  ASSERT_TRUE(
      f.store.add_allocated_route(id_of(1), route_set(1, {f.a, f.b}, true, sample_stats(111)), f.refs({f.a, f.b})));
  ASSERT_TRUE(f.store.add_allocated_route(id_of(2), route_set(2, {f.c}, false, sample_stats(222)), f.refs({f.c})));
  ASSERT_TRUE(f.rt.block_on(f.store.save(f.tstore())));

  RouteSpecStore loaded("test-key");
  log::ScopedCapture capture;
  f.rt.block_on(loaded.load(f.tstore(), *f.table.rt));
  EXPECT_EQ(store_lines(capture.sink(), log::Level::Debug),
            (std::vector<std::string>{"starting route spec store init", "finished route spec store init"}));
  std::vector<RouteId> ids{id_of(1), id_of(2)};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(loaded.with_cache([](const RouteSpecStoreCache& c) { return c.allocated_route_ids(); }), ids);
  EXPECT_EQ(loaded.with_content([](const RouteSpecStoreContent& c) { return c.detail(id_of(2))->stats(); }),
            sample_stats(222));
  loaded.allocated_route_info(id_of(1))->stats.read([](const RouteStats& s) {
    EXPECT_EQ(s.created_ts(), 111u);
    EXPECT_EQ(s.latency().average, 20u);
    EXPECT_EQ(s.ordering_stats(SequenceOrdering::Ordered)->answer_stats.questions, 7u);
  });
  EXPECT_EQ(loaded.content_json(), f.store.content_json());
}

TEST(RouteSpecStorePersistence, ASetWhoseHopIsGoneIsDroppedSilently) {
  PersistFixture f;
  ASSERT_TRUE(f.add(1, {f.a, f.b}, true));
  ASSERT_TRUE(f.add(2, {f.c}, true));
  ASSERT_TRUE(f.rt.block_on(f.store.save(f.tstore())));

  // A table that knows a and b, but not c.
  TableFixture other;
  other.add(f.a);
  other.add(f.b);
  RouteSpecStore loaded("test-key");
  log::ScopedCapture capture;
  f.rt.block_on(loaded.load(f.tstore(), *other.rt));
  EXPECT_TRUE(store_lines(capture.sink(), log::Level::Error).empty());
  EXPECT_EQ(loaded.with_cache([](const RouteSpecStoreCache& c) { return c.allocated_route_ids(); }),
            std::vector<RouteId>{id_of(1)});
  EXPECT_EQ(loaded.route_id_for_key(store_key(2)), std::nullopt);
}

TEST(RouteSpecStorePersistence, ACorruptOrMissingContentLeavesAnEmptyStore) {
  PersistFixture f;
  {
    RouteSpecStore loaded("test-key");
    log::ScopedCapture capture;
    f.rt.block_on(loaded.load(f.tstore(), *f.table.rt));
    // Nothing stored is no error.
    EXPECT_EQ(store_lines(capture.sink(), log::Level::Debug).size(), 2u);
  }
  ASSERT_TRUE(f.add(1, {f.a}, true));
  auto db = f.core.open(std::string(kRouteSpecStoreTableName), 1);
  ASSERT_TRUE(db);
  const std::string bad = R"({"id_by_key":{}})";
  ASSERT_TRUE(f.rt.block_on(db->store(0, tstest::b(kRouteSpecStoreContentKey), tstest::b(bad))));
  log::ScopedCapture capture;
  f.rt.block_on(f.store.load(f.tstore(), *f.table.rt));
  const auto lines = store_lines(capture.sink(), log::Level::Debug);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1],
            "Error loading route spec store: Internal: missing field `details` at line 1 column 16. Resetting.");
  EXPECT_TRUE(f.store.with_cache([](const RouteSpecStoreCache& c) { return c.empty(); }));
  EXPECT_EQ(f.store.content_json(), R"({"id_by_key":{},"details":{}})");
}

TEST(RouteSpecStorePersistence, TheDocumentByteForByteAndInAnyMemberOrder) {
  StoreFixture f;
  ASSERT_TRUE(
      f.store.add_allocated_route(id_of(1), route_set(1, {f.a, f.b}, false, sample_stats(123)), f.refs({f.a, f.b})));
  const std::string expected = content_fixture();
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(f.store.content_json() + "\n", expected);

  // The same document with every record's members in reverse order.
  const std::string reversed =
      R"({"details":{")" + id_of(1).to_string() +
      R"(":{"stats":{"answer_by_ordering":[["Ordered",{"span":"60000000","questions":7,"answers":6,"lost_questions":1,)"
      R"("steady_answers_maximum":0,"steady_answers_average":0,"steady_answers_minimum":4294967295,)"
      R"("steady_lost_questions_maximum":0,"steady_lost_questions_average":0,"steady_lost_questions_minimum":4294967295}]],)"
      R"("latency":{"p75":"70","p90":"60","tm75":"50","tm90":"40","slowest":"30","average":"20","fastest":"10"},)"
      R"("transfer":{"up":{"minimum":"2","average":"4","maximum":"8","total":"2000"},)"
      R"("down":{"minimum":"1","average":"5","maximum":"9","total":"1000"}},"created_ts":"123"},)"
      R"("automatic":false,"orderings":2,"stability":"Reliable","directions":3,"route_set":{")" +
      store_key(1).to_string() + R"(":{"hops":[")" + f.a.to_string() + R"(",")" + f.b.to_string() +
      R"("],"secret_key":")" + store_secret(1).secret_text() + R"("}}}},"id_by_key":{")" + store_key(1).to_string() +
      R"(":")" + id_of(1).to_string() + R"("}})";
  auto read = route_spec_store_content_from_json(reversed);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(route_spec_store_content_to_json(*read) + "\n", expected);
}

TEST(RouteSpecStorePersistence, ASaveRacingAllocationsWritesWholeDocuments) {
  PersistFixture f;
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (uint8_t round = 0; !stop.load(); ++round) {
      const uint8_t fill = static_cast<uint8_t>(1 + round % 8);
      (void)f.add(fill, {f.a, f.b}, round % 2 == 0);
      (void)f.store.release_allocated_route(id_of(static_cast<uint8_t>(1 + (round + 4) % 8)));
    }
  });
  auto db = f.core.open(std::string(kRouteSpecStoreTableName), 1);
  ASSERT_TRUE(db);
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(f.rt.block_on(f.store.save(f.tstore())));
    auto stored = f.rt.block_on(db->load(0, tstest::b(kRouteSpecStoreContentKey)));
    ASSERT_TRUE(stored && *stored);
    auto read = route_spec_store_content_from_json(tstest::str(**stored));
    ASSERT_TRUE(read) << read.error().to_string();
    // Every key names a set that holds it, and every set's keys are named.
    std::size_t keys = 0;
    for (const auto& [id, detail] : read->details)
      for (const auto& [key, route] : detail.route_set()) {
        ++keys;
        EXPECT_EQ(read->id_by_key.at(key), id);
      }
    EXPECT_EQ(keys, read->id_by_key.size());
  }
  stop = true;
  churn.join();
}

TEST(RouteSpecStorePersistence, ContentReadingRules) {
  const std::string id = id_of(1).to_string();
  const std::string key = store_key(1).to_string();
  const std::string secret = store_secret(1).secret_text();
  const std::string stats =
      R"({"created_ts":"1","transfer":{"down":[ "0","0","0","0"],"up":["0","0","0","0"]},"latency":["0","0","0"]})";
  const auto set = [&](std::string directions, std::string orderings, std::string tail = R"(,"automatic":true)") {
    return R"({"id_by_key":{},"details":{")" + id + R"(":{"route_set":{")" + key + R"(":{"secret_key":")" + secret +
           R"(","hops":[]}},"directions":)" + directions + R"(,"stability":"Reliable","orderings":)" + orderings +
           tail + R"(,"stats":)" + stats + "}}}";
  };
  const struct {
    std::string text;
    bool reads;
    uint8_t directions;
    uint8_t orderings;
  } cases[] = {
      {R"({"id_by_key":{},"details":{}})", true, 0, 0},
      {R"({"id_by_key":{}})", false, 0, 0},
      {set("3", "2"), true, 3, 2},
      {set("7", "255"), true, 3, 3},
      {set("4", "1"), true, 0, 1},
      {set("256", "1"), false, 0, 0},
      {set("-1", "1"), false, 0, 0},
      {set("3", "1", ""), false, 0, 0},
  };
  for (const auto& c : cases) {
    auto read = route_spec_store_content_from_json(c.text);
    ASSERT_EQ(bool(read), c.reads) << c.text;
    if (!read || read->details.empty()) continue;
    const RouteSetSpecDetail& d = read->details.begin()->second;
    EXPECT_EQ(d.directions().bits(), c.directions);
    EXPECT_EQ(d.orderings().bits(), c.orderings);
    EXPECT_TRUE(d.route_set().begin()->second.hops.empty());
    EXPECT_TRUE(d.stats().answer_by_ordering.empty());
  }
  const std::string short_pair = R"({"created_ts":"1","transfer":{"down":["0","0","0","0"],"up":["0","0","0","0"]},)"
                                 R"("latency":["0","0","0"],"answer_by_ordering":[["Ordered"]]})";
  auto refused = read_json_text<RouteSetSpecDetailStats>(short_pair);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("expected a tuple of size 2"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace lumerk::route_spec_store_test
