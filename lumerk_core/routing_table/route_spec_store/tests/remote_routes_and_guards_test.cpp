// The route store's remote route cache (recency, expiry, eviction,
// release), the maintenance over allocated and remote routes, the use
// guards with the deferred release of dead sets, and the statistics
// updates by key, against a real store over a real routing table.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"
#include "lumerk_core/routing_table/tests/selection_fixture.h"
#include "lumerk_core/routing_table/tests/table_fixture.h"
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/log.h"

namespace lumerk::remote_routes_and_guards_test {
namespace {

using namespace lumerk::testing;

constexpr Timestamp kT0 = 1'000'000'000;

PublicKey key_of(uint8_t b, uint8_t b2 = 0) {
  std::vector<uint8_t> bytes(32, b);
  bytes[1] = b2;
  return PublicKey(kCryptoKindLMK0, BarePublicKey(bytes));
}

RouteId remote_id(uint16_t n) {
  return route_id_for_keys({key_of(uint8_t(0x80 + (n >> 8)), uint8_t(n & 0xff))}).value();
}

std::vector<RemoteRouteEntry> remote_entries(uint16_t n) {
  return {RemoteRouteEntry{key_of(uint8_t(0x80 + (n >> 8)), uint8_t(n & 0xff)), nullptr}};
}

// A store over a table with two hop nodes, its clock in the test's hand,
// one allocated set (keys 1 and 2, orderings Ordered) registered.
struct StoreFixture {
  StoreFixture() {
    table.add(hop_a);
    table.add(hop_b);
    RouteSpecStoreOutlets outlets;
    outlets.now = [this] { return clock.load(); };
    outlets.own_node_ids = [this] { return table.rt->node_ids(); };
    outlets.post_allocation_event = [this](RouteAllocationEvent e) -> std::optional<std::string> {
      released += e.released.size();
      return std::nullopt;
    };
    store = std::make_shared<RouteSpecStore>("test-key", std::move(outlets));
    set_id = add_set({key1, key2});
  }

  RouteId add_set(std::vector<PublicKey> keys) {
    RouteSpecDetailMap routes;
    for (const PublicKey& k : keys)
      routes.emplace(
          k, RouteSpecDetail{SecretKey(kCryptoKindLMK0, BareSecretKey(std::vector<uint8_t>(32, 7))), {hop_a, hop_b}});
    const RouteId id = route_id_for_keys(keys).value();
    EXPECT_TRUE(store->add_allocated_route(
        id,
        RouteSetSpecDetail::create(std::move(routes), DirectionSet{Direction::Outbound}, Stability::Reliable,
                                   SequenceOrderingSet{SequenceOrdering::Ordered}, false)
            .value(),
        {table.rt->lookup_node_ref(hop_a).value().value(), table.rt->lookup_node_ref(hop_b).value().value()}));
    return id;
  }
  SharedAllocatedRouteInfo info() const { return store->allocated_route_info(set_id); }
  // Statistics that make the set dead (a failed send in its one ordering).
  void make_dead_stats() const {
    info()->stats.write([](RouteStats& s) { s.record_send_failed(SequenceOrdering::Ordered); });
  }
  bool present() const { return store->allocated_route_info(set_id) != nullptr; }

  TableFixture table;
  const NodeId hop_a = id_near_own(0, 0x80);
  const NodeId hop_b = id_near_own(0, 0x40);
  const PublicKey key1 = key_of(1);
  const PublicKey key2 = key_of(2);
  std::atomic<Timestamp> clock{kT0};
  std::atomic<std::size_t> released{0};
  std::shared_ptr<RouteSpecStore> store;
  RouteId set_id = route_id_for_keys({key_of(1), key_of(2)}).value();
};

TEST(RemoteRouteCache, RecencyExpiryAndEviction) {
  RouteSpecStoreCache cache;
  // Used 1 µs short of 300 s ago it is live; at 300 s it is not, and it is
  // left in place.
  cache.add_remote_route(kT0, remote_id(0), remote_entries(0), "k");
  EXPECT_TRUE(cache.peek_remote_route(kT0 + kRemoteRouteExpiryUs - 1, remote_id(0)));
  EXPECT_FALSE(cache.peek_remote_route(kT0 + 2 * kRemoteRouteExpiryUs - 1, remote_id(0)));
  EXPECT_EQ(cache.remote_route_count(), 1u);

  // Re-adding a live set keeps its first record (and statistics); an
  // expired one is replaced with a fresh record.
  const Timestamp t1 = kT0 + 3 * kRemoteRouteExpiryUs;
  cache.add_remote_route(t1, remote_id(0), remote_entries(0), "k");
  SharedRemotePrivateRouteInfo first = cache.peek_remote_route(t1, remote_id(0));
  ASSERT_TRUE(first);
  first->stats.write([](RouteStats& s) { s.record_send_failed(SequenceOrdering::Unordered); });
  first->seen_node_info_ts = 5;
  cache.add_remote_route(t1 + 1, remote_id(0), remote_entries(0), "k");
  EXPECT_EQ(cache.peek_remote_route(t1 + 1, remote_id(0)), first);
  EXPECT_EQ(first->stats.read([](const RouteStats& s) { return s.answer_by_ordering().size(); }), 1u);
  const Timestamp t2 = t1 + 1 + kRemoteRouteExpiryUs;
  cache.add_remote_route(t2, remote_id(0), remote_entries(0), "k");
  SharedRemotePrivateRouteInfo fresh = cache.peek_remote_route(t2, remote_id(0));
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, first);
  EXPECT_EQ(fresh->seen_node_info_ts.load(), 0u);
  EXPECT_EQ(cache.remote_route_count(), 1u);

  // Fill to 1024; touching set 0 spares it, so the 1025th evicts set 1,
  // drops its key and reports it dead.
  for (uint16_t n = 1; n < kRouteStoreCacheCapacity; ++n)
    cache.add_remote_route(t2 + n, remote_id(n), remote_entries(n), "k");
  EXPECT_EQ(cache.remote_route_count(), kRouteStoreCacheCapacity);
  ASSERT_TRUE(cache.use_remote_route(t2 + 2000, remote_id(0)));
  cache.add_remote_route(t2 + 2001, remote_id(1024), remote_entries(1024), "k");
  EXPECT_EQ(cache.remote_route_count(), kRouteStoreCacheCapacity);
  EXPECT_TRUE(cache.peek_remote_route(t2 + 2001, remote_id(0)));
  EXPECT_FALSE(cache.peek_remote_route(t2 + 2001, remote_id(1)));
  EXPECT_EQ(cache.remote_route_id_for_key(remote_entries(1)[0].key), std::nullopt);
  EXPECT_EQ(cache.remote_route_id_for_key(remote_entries(1024)[0].key), remote_id(1024));
  auto dead = cache.take_dead_routes();
  EXPECT_TRUE(dead.first.empty());
  EXPECT_EQ(dead.second, std::vector<RouteId>{remote_id(1)});
}

TEST(RemoteRouteStore, ReleaseSeenPeerInfoAndInvalidation) {
  StoreFixture f;
  f.store->add_remote_route(f.clock, remote_id(0), remote_entries(0));
  const PublicKey remote_key = remote_entries(0)[0].key;
  EXPECT_TRUE(f.store->is_remote_route(remote_id(0)));
  EXPECT_FALSE(f.store->is_remote_route(f.set_id));

  // Our own keys have seen our node info; a remote set only once it is
  // marked with the node info's timestamp.
  const SharedPeerInfo own = sample_peer_info(f.table.rt->node_ids(), RoutingDomain::PublicInternet);
  EXPECT_TRUE(f.store->remote_route_has_seen_peer_info(f.key1, own));
  EXPECT_FALSE(f.store->remote_route_has_seen_peer_info(remote_key, own));
  f.store->with_cache([&](const RouteSpecStoreCache& c) {
    return c.peek_remote_route(f.clock, remote_id(0))->seen_node_info_ts.store(own->node_info().timestamp());
  });
  ASSERT_NE(own->node_info().timestamp(), 0u);
  EXPECT_TRUE(f.store->remote_route_has_seen_peer_info(remote_key, own));

  // Invalidation: the published set and every remote set forget their
  // ordering records; an unpublished set keeps them.
  const RouteId other = f.add_set({key_of(3)});
  ASSERT_TRUE(f.store->set_route_published(f.set_id, true));
  for (const PublicKey& k : {f.key1, key_of(3)})
    f.store->with_allocated_route_stats_mut(k, [](RouteStats& s) -> APIResult<void> {
      s.record_send_failed(SequenceOrdering::Ordered);
      return {};
    });
  f.store->with_remote_route_stats_mut(f.clock, remote_key, [](RouteStats& s) -> APIResult<void> {
    s.record_send_failed(SequenceOrdering::Ordered);
    return {};
  });
  f.store->reset_after_node_info_change();
  const auto orderings = [](const GuardedRouteStats& g) {
    return g.read([](const RouteStats& s) { return s.answer_by_ordering().size(); });
  };
  EXPECT_EQ(orderings(f.info()->stats), 0u);
  EXPECT_FALSE(f.info()->published.load());
  EXPECT_EQ(orderings(f.store->allocated_route_info(other)->stats), 1u);
  f.store->with_cache([&](const RouteSpecStoreCache& c) {
    EXPECT_EQ(orderings(c.peek_remote_route(f.clock, remote_id(0))->stats), 0u);
  });

  // Release: a live remote set goes and is reported; an expired one is not
  // remote any more and releases nothing.
  EXPECT_TRUE(f.store->release_route(remote_id(0)));
  EXPECT_FALSE(f.store->is_remote_route(remote_id(0)));
  EXPECT_EQ(f.store->remote_route_id_for_key(remote_key), std::nullopt);
  f.store->add_remote_route(f.clock, remote_id(1), remote_entries(1));
  f.clock += kRemoteRouteExpiryUs;
  EXPECT_FALSE(f.store->release_route(remote_id(1)));
  // The release of an allocated set by the same entry point.
  EXPECT_TRUE(f.store->release_route(other));
}

TEST(RemoteRouteStore, StatisticsByKeyAndRollsCoverRemoteRoutes) {
  StoreFixture f;
  f.store->add_remote_route(f.clock, remote_id(0), remote_entries(0));
  const PublicKey remote_key = remote_entries(0)[0].key;
  const auto received = [](RouteStats& s) -> APIResult<void> {
    s.record_question_received(SequenceOrdering::Ordered, kT0, 100);
    return {};
  };
  // A key of this node itself, and an unknown key, change nothing.
  const NodeId own = *f.table.rt->node_ids().begin();
  const PublicKey own_as_key(
      own.kind(), BarePublicKey(std::vector<uint8_t>(own.value().bytes().begin(), own.value().bytes().end())));
  f.store->with_allocated_route_stats_mut(own_as_key, received);
  f.store->with_remote_route_stats_mut(f.clock, own_as_key, received);
  f.store->with_allocated_route_stats_mut(key_of(9), received);
  f.store->with_allocated_route_stats_mut(f.key2, received);
  f.store->with_remote_route_stats_mut(f.clock, remote_key, received);
  // An expired remote route is absent.
  f.store->with_remote_route_stats_mut(f.clock + kRemoteRouteExpiryUs + 1, remote_key, received);

  f.store->roll_transfers(kT0, kT0 + 1'000'000);
  f.store->update_state_stats(kT0 + 1'000'000);
  EXPECT_EQ(f.info()->stats.read([](const RouteStats& s) { return s.transfer().down.total; }), 100u);
  f.store->with_cache([&](const RouteSpecStoreCache& c) {
    const auto remote = c.peek_remote_route(f.clock, remote_id(0));
    remote->stats.read([](const RouteStats& s) {
      EXPECT_EQ(s.transfer().down.total, 100u);
      EXPECT_EQ(s.ordering_stats(SequenceOrdering::Ordered)->answer_stats.questions, 1u);
    });
  });
  const RouteSetSpecDetailStats saved =
      f.store->with_content([&](const RouteSpecStoreContent& c) { return c.detail(f.set_id)->stats(); });
  EXPECT_EQ(saved.transfer.down.total, 100u);
  ASSERT_EQ(saved.answer_by_ordering.size(), 1u);
}

// The guards' release rules (one case a row): who holds what when the set
// is marked dead, what is dropped, and whether the set is still there.
TEST(RouteUseGuards, DeferredReleaseOfDeadSets) {
  struct Case {
    const char* name;
    bool guard_on_key1;
    bool second_guard_on_key2;  // held past the first guard's end
    bool expect_present_after_first_drop;
  };
  const Case cases[] = {
      {"last guard of a dead idle set releases it", true, false, false},
      {"a live guard on another key holds it", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    std::optional<AllocatedRouteUse> first = f.store->acquire_allocated_route_use(f.key1);
    std::optional<AllocatedRouteUse> second;
    if (c.second_guard_on_key2) second = f.store->acquire_allocated_route_use(f.key2);
    ASSERT_TRUE(first);
    // A copy raises both counts; its end lowers them again.
    {
      const AllocatedRouteUse copy = *first;
      EXPECT_EQ(f.info()->in_use_by_key.at(f.key1).load(), 2u);
    }
    EXPECT_EQ(f.info()->in_use_by_key.at(f.key1).load(), 1u);
    f.make_dead_stats();
    f.store->mark_dead_routes(f.key1);
    EXPECT_TRUE(f.info()->dead.load());
    EXPECT_TRUE(f.present()) << "in use: the release waits";
    first.reset();
    EXPECT_EQ(f.present(), c.expect_present_after_first_drop);
    second.reset();
    EXPECT_FALSE(f.present());
    EXPECT_EQ(f.released.load(), 1u);
  }

  // Not dead by its statistics: neither marked nor released; a dead idle
  // set is released within the call; a remote key changes nothing.
  StoreFixture f;
  f.store->mark_dead_routes(f.key1);
  EXPECT_FALSE(f.info()->dead.load());
  f.store->add_remote_route(f.clock, remote_id(0), remote_entries(0));
  f.store->mark_dead_routes(remote_entries(0)[0].key);
  f.make_dead_stats();
  f.store->mark_dead_routes(f.key2);
  EXPECT_FALSE(f.present());
  // Marking twice (the set in use, so it stays) logs once; a set whose
  // statistics are not dead logs nothing.
  {
    StoreFixture g;
    const auto marked_lines = [](log::ScopedCapture& capture) {
      std::size_t n = 0;
      for (const auto& r : capture->records()) n += r.message.starts_with("Marking dead route for release: ");
      return n;
    };
    std::optional<AllocatedRouteUse> held = g.store->acquire_allocated_route_use(g.key1);
    log::ScopedCapture capture;
    g.store->mark_dead_routes(g.key1);
    EXPECT_EQ(marked_lines(capture), 0u);
    g.make_dead_stats();
    g.store->mark_dead_routes(g.key1);
    g.store->mark_dead_routes(g.key2);
    EXPECT_EQ(marked_lines(capture), 1u);
    EXPECT_TRUE(g.present());
  }
  // A guard dropped when its counts are already at zero leaves them there.
  std::atomic<uint64_t> zero{0};
  EXPECT_EQ(lower_use_count(zero), 0u);
  EXPECT_EQ(zero.load(), 0u);
}

// Two guards of a dead set ended at the same moment on two threads: the
// set is released once.
TEST(RouteUseGuards, TwoGuardsEndedTogetherReleaseOnce) {
  for (int round = 0; round < 20; ++round) {
    StoreFixture f;
    std::optional<AllocatedRouteUse> a = f.store->acquire_allocated_route_use(f.key1);
    std::optional<AllocatedRouteUse> b = f.store->acquire_allocated_route_use(f.key2);
    f.make_dead_stats();
    f.store->mark_dead_routes(f.key1);
    std::atomic<bool> go{false};
    std::thread t1([&] {
      while (!go) {
      }
      a.reset();
    });
    std::thread t2([&] {
      while (!go) {
      }
      b.reset();
    });
    go = true;
    t1.join();
    t2.join();
    EXPECT_FALSE(f.present());
    EXPECT_EQ(f.released.load(), 1u);
  }
}

// A send cancelled while it awaits (its coroutine frame destroyed with the
// guards it holds) leaves both counts at zero, and a set marked dead
// meanwhile is released then.
TEST(RouteUseGuards, CancelledSendLowersBothCounts) {
  StoreFixture f;
  std::atomic<bool> holding{false};
  {
    asio::io_context io;
    asio::steady_timer never(io, std::chrono::hours(1));
    asio::co_spawn(
        io,
        [&]() -> Awaitable<void> {
          std::optional<AllocatedRouteUse> use = f.store->acquire_allocated_route_use(f.key1);
          holding = true;
          co_await never.async_wait(asio::use_awaitable);
        },
        asio::detached);
    while (!holding) io.run_one();
    EXPECT_EQ(f.info()->in_use.load(), 1u);
    EXPECT_EQ(f.info()->in_use_by_key.at(f.key1).load(), 1u);
    f.make_dead_stats();
    f.store->mark_dead_routes(f.key1);
    EXPECT_TRUE(f.present());
    // The context ends with the send still waiting: its frame goes.
    io.stop();
  }
  EXPECT_FALSE(f.present());
  EXPECT_EQ(f.released.load(), 1u);
}

TEST(RouteUseGuards, GuardsAndHopIds) {
  StoreFixture f;
  EXPECT_EQ(f.store->acquire_allocated_route_use(key_of(9)), std::nullopt);
  std::optional<AllocatedRouteUse> use = f.store->acquire_allocated_route_use(f.key1);
  ASSERT_TRUE(use);
  EXPECT_EQ(use->set_id(), f.set_id);
  EXPECT_EQ(use->hop_node_ids(), (std::vector<NodeId>{f.hop_a, f.hop_b}));
  EXPECT_EQ(use->debug_text(),
            "AllocatedRouteRef { set_id: " + f.set_id.to_string() + ", route_key: " + f.key1.to_string() + " }");
  // A moved-from guard lowers nothing.
  AllocatedRouteUse moved = std::move(*use);
  use.reset();
  EXPECT_EQ(f.info()->in_use.load(), 1u);

  f.store->add_remote_route(f.clock, remote_id(0), remote_entries(0));
  const PublicKey remote_key = remote_entries(0)[0].key;
  {
    std::optional<RemoteRouteUse> remote = f.store->acquire_remote_route_use(remote_key);
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->info()->in_use.load(), 1u);
    EXPECT_EQ(remote->info()->in_use_by_key.at(remote_key).load(), 1u);
    const SharedRemotePrivateRouteInfo info = remote->info();
    remote.reset();
    EXPECT_EQ(info->in_use.load(), 0u);
    EXPECT_EQ(info->in_use_by_key.at(remote_key).load(), 0u);
  }
  f.clock += kRemoteRouteExpiryUs;
  EXPECT_EQ(f.store->acquire_remote_route_use(remote_key), std::nullopt);
}

// Sends, answers, received questions, rolls, dead marks and guard ends on
// one route set from several threads at once (run under ThreadSanitizer).
TEST(RouteUseGuards, ConcurrentSendsAnswersAndRolls) {
  StoreFixture f;
  f.store->add_remote_route(f.clock, remote_id(0), remote_entries(0));
  const PublicKey remote_key = remote_entries(0)[0].key;
  constexpr int kRounds = 400;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::optional<AllocatedRouteUse> safety = f.store->acquire_allocated_route_use(t == 0 ? f.key1 : f.key2);
        std::optional<RemoteRouteUse> remote = f.store->acquire_remote_route_use(remote_key);
        if (safety)
          safety->info()->stats.write(
              [&](RouteStats& s) { s.record_question_sent(SequenceOrdering::Ordered, kT0 + i, 10); });
        if (remote) remote->info()->stats.write([&](RouteStats& s) { s.record_transfer_sent(f.key1, 10); });
        if (safety) {
          TimestampDuration sum = 0;
          safety->info()->stats.write(
              [&](RouteStats& s) { s.record_answer_received_allocated(SequenceOrdering::Ordered, kT0 + i, 5, sum); });
          if (remote)
            remote->info()->stats.write([&](RouteStats& s) {
              s.record_answer_received_remote(SequenceOrdering::Ordered, kT0 + i, 5, 1000, sum);
            });
        }
      }
    });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      f.store->with_allocated_route_stats_mut(f.key1, [&](RouteStats& s) -> APIResult<void> {
        s.record_question_received(SequenceOrdering::Unordered, kT0 + i, 3);
        return {};
      });
      f.store->with_remote_route_stats_mut(f.clock, remote_key, [&](RouteStats& s) -> APIResult<void> {
        s.record_question_received(SequenceOrdering::Unordered, kT0 + i, 3);
        return {};
      });
    }
  });
  threads.emplace_back([&] {
    Timestamp last = kT0;
    while (!stop) {
      f.store->roll_transfers(last, last + 1000);
      f.store->update_state_stats(last + 1000);
      f.store->reset_after_node_info_change();
      last += 1000;
    }
  });
  for (std::size_t i = 0; i + 1 < threads.size(); ++i) threads[i].join();
  // Marked dead while guards may still come and go: released once idle.
  f.make_dead_stats();
  std::thread marker([&] { f.store->mark_dead_routes(f.key1); });
  std::optional<AllocatedRouteUse> late = f.store->acquire_allocated_route_use(f.key2);
  marker.join();
  late.reset();
  stop = true;
  threads.back().join();
  EXPECT_FALSE(f.present());
  EXPECT_EQ(f.released.load(), 1u);
}

}  // namespace
}  // namespace lumerk::remote_routes_and_guards_test
