// The offline subkey writes of a record on the cores of the DHT scenario:
// written locally while its owner is offline, they reach the nodes closest
// to the record once the owner is online again, and the flush tells when
// (also when the queued write meets another value of its number).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/network_manager/network/sim/tests/dht_scenario.h"
#include "lumerk_core/network_manager/network/sim/tests/dht_test_support.h"
#include "lumerk_core/routing_table/routing_domains/readiness.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/routing_table/types/hash_coordinate.h"
#include "lumerk_core/storage_manager/rpc_get_value/rpc_get_value.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_core/storage_manager/tasks/offline_subkey_writes/offline_subkey_writes.h"
#include "lumerk_tools/race.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/spawn.h"

namespace lumerk::sim::offline_writes_sim_test {
namespace {

using testing::DhtScenario;
using testing::DhtScenarioOptions;
using testing::DhtTestRecord;
using testing::SimCore;
using testing::to;
using namespace std::chrono_literals;

constexpr std::size_t kCores = 12;

OpaqueRecordKey opaque_of(const RecordKey& key) { return OpaqueRecordKey(key.kind(), key.value().key); }

std::shared_ptr<StorageManager> sm(const SimCore& core) { return registry_component<StorageManager>(core.context()); }
void set_online(const SimCore& core, bool online) {
  sm(core)->on_routing_domain_ready(RoutingDomainReadyEvent{RoutingDomain::PublicInternet, online, online});
}

// A record of `subkeys` subkeys created (and opened) by `owner`, with its
// key; none when that failed.
std::optional<std::pair<RecordKey, DhtTestRecord>> created_record(DhtScenario& s, const SimCore& owner,
                                                                  uint16_t subkeys) {
  auto created = s.cores().run(sm(owner)->create_record(kCryptoKindLMK0, DHTSchema(*DHTSchemaDFLT::create(subkeys)),
                                                        std::nullopt, SafetySelection::unsafe()));
  EXPECT_TRUE(created) << created.error().to_string();
  if (!created) return std::nullopt;
  const OpaqueRecordKey key = opaque_of(created->key());
  auto stored = sm(owner)->local_record_store()->with_record_mut(key, [](LocalRecord& r) { return r; });
  EXPECT_TRUE(stored && *stored);
  if (!stored || !*stored) return std::nullopt;
  return std::pair{created->key(), DhtTestRecord{*created->owner_keypair(), *(*stored)->descriptor, key, subkeys}};
}

TEST(OfflineWritesOnSim, QueuedSubkeysReachTheNetworkOnceTheOwnerIsOnline) {
  DhtScenarioOptions options;
  options.cores = kCores;
  options.hostile = true;
  options.seed = 133;
  DhtScenario s(options);
  ASSERT_TRUE(s.start());
  s.cores().run_for(5'000);
  for (std::size_t i = 0; i < kCores; ++i) set_online(s.core(i), true);
  SimCore& a = s.core(0);
  SimCore& b = s.core(1);

  const auto created = created_record(s, a, 2);
  ASSERT_TRUE(created);
  const auto& [record_key, record] = *created;
  const OpaqueRecordKey& key = record.key;

  // A, offline, keeps two subkeys for the network.
  set_online(a, false);
  std::vector<SignedValueData> values;
  for (uint32_t subkey = 0; subkey < 2; ++subkey) {
    values.push_back(s.make_value(a, record, subkey, 1, {'v', static_cast<uint8_t>('0' + subkey)}));
    auto written = s.cores().run(sm(a)->set_local_subkey_offline(
        record_key, subkey, std::make_shared<const SignedValueData>(values.back()), SafetySelection::unsafe(), true));
    ASSERT_TRUE(written) << written.error().to_string();
  }
  auto flushed = s.cores().run(sm(a)->flush_record(record_key, 0ns));
  ASSERT_TRUE(flushed) << flushed.error().to_string();
  EXPECT_FALSE(*flushed);
  // A pass while offline writes nothing.
  s.cores().run(offline_subkey_writes_task_routine(a.context(), {}, 0, 0));
  EXPECT_FALSE(s.cores().run(sm(a)->flush_record(record_key, 0ns)).value());

  set_online(a, true);
  bool done = false;
  for (int pass = 0; pass < 5 && !done; ++pass) {
    s.cores().run(offline_subkey_writes_task_routine(a.context(), {}, 0, 0));
    done = s.cores().run(sm(a)->flush_record(record_key, 0ns)).value();
  }
  EXPECT_TRUE(done);

  // B asks the other honest cores: each value is held by at least the
  // get count of them.
  for (uint32_t subkey = 0; subkey < 2; ++subkey) {
    SCOPED_TRACE("subkey " + std::to_string(subkey));
    std::size_t holders = 0;
    for (std::size_t i = 2; i + 1 < kCores; ++i) {
      auto got = s.cores().run(rpc_call_get_value(b.rpc(), to(b, s.core(i)), key, subkey, nullptr));
      if (got && got->value().answer.value && got->value().answer.value->value_data == values[subkey].value_data)
        ++holders;
    }
    EXPECT_GE(holders, 3u);
  }
}

// A restart of A's storage manager while its writes wait: the shut-down
// saves the queue, the start-up restores it, and the tick hook writes it
// once A is online.
TEST(OfflineWritesOnSim, AQueueSavedAtShutDownIsWrittenByTheTicksAfterARestart) {
  DhtScenarioOptions options;
  options.cores = kCores;
  options.hostile = true;
  options.seed = 134;
  DhtScenario s(options);
  ASSERT_TRUE(s.start());
  s.cores().run_for(5'000);
  for (std::size_t i = 0; i < kCores; ++i) set_online(s.core(i), true);
  SimCore& a = s.core(0);
  SimCore& b = s.core(1);

  const auto created = created_record(s, a, 2);
  ASSERT_TRUE(created);
  const auto& [record_key, record] = *created;
  const OpaqueRecordKey& key = record.key;

  set_online(a, false);
  const SignedValueData value = s.make_value(a, record, 1, 1, {'r', '1'});
  auto written = s.cores().run(sm(a)->set_local_subkey_offline(
      record_key, 1, std::make_shared<const SignedValueData>(value), SafetySelection::unsafe(), true));
  ASSERT_TRUE(written) << written.error().to_string();

  const std::shared_ptr<StorageManager> manager = sm(a);
  const OfflineSubkeyWriteMap queued =
      manager->with_inner([](const StorageManagerInner& inner) { return inner.offline_subkey_writes; });
  ASSERT_EQ(queued.size(), 1u);
  s.cores().run(manager->terminate());
  EXPECT_FALSE(manager->has_offline_subkey_writes());
  auto restarted = s.cores().run(manager->init());
  ASSERT_TRUE(restarted) << restarted.error().to_string();
  EXPECT_EQ(manager->with_inner([](const StorageManagerInner& inner) { return inner.offline_subkey_writes; }), queued);

  set_online(a, true);
  bool done = false;
  for (int pass = 0; pass < 10 && !done; ++pass) {
    s.cores().run(manager->on_tick(std::nullopt));
    s.cores().run_for(1'100);
    done = s.cores().run(manager->flush_record(record_key, 0ns)).value();
  }
  EXPECT_TRUE(done);
  std::size_t holders = 0;
  for (std::size_t i = 2; i + 1 < kCores; ++i) {
    auto got = s.cores().run(rpc_call_get_value(b.rpc(), to(b, s.core(i)), key, 1, nullptr));
    if (got && got->value().answer.value && got->value().answer.value->value_data == value.value_data) ++holders;
  }
  EXPECT_GE(holders, 3u);
}

// After a crash the restarted owner writes again before it is online: the
// write is queued one above its own store's value, at the number of the
// value the network holds meanwhile (the one in flight at the crash, or
// another writer's). Some of the nearest cores hold an older value and
// take the queued one from the pass's first questions (they answer first),
// the others keep theirs: the network then holds two values of one number,
// each core keeping its own. The pass settles on the network's value, the
// first met, and the flush reports the write not applied; a write above
// the network's value is flushed. Taking whichever value came last, the
// fanout went back and forth between the two: with enough cores it ended
// on the order of the answers (it could settle on the queued value, with
// the others counted as its consensus, and the flush called it flushed);
// on six cores (five to ask, as many as a consensus needs) neither value
// could win, and each change of value counted as an accepting answer that
// put the fanout's deadline off again, so the pass never ended and the
// flush waited for ever (the restarted owner of the six-node namespace
// test).
TEST(OfflineWritesOnSim, AQueuedWriteMeetingAnotherValueOfItsNumberIsNotApplied) {
  struct Case {
    std::size_t cores;
    uint64_t seed;
    // Places, nearest to the record first, of the cores with the older value.
    std::vector<std::size_t> older_at;
  };
  for (const Case& c : {Case{kCores, 135, {1, 3}}, Case{6, 136, {1}}}) {
    SCOPED_TRACE(std::to_string(c.cores) + " cores");
    DhtScenarioOptions options;
    options.cores = c.cores;
    options.seed = c.seed;
    DhtScenario s(options);
    ASSERT_TRUE(s.start());
    s.cores().run_for(5'000);
    for (std::size_t i = 0; i < c.cores; ++i) set_online(s.core(i), true);
    SimCore& a = s.core(0);

    const auto created = created_record(s, a, 1);
    ASSERT_TRUE(created);
    const auto& [record_key, record] = *created;
    const OpaqueRecordKey& key = record.key;

    std::vector<std::size_t> order;
    for (std::size_t i = 1; i < c.cores; ++i) order.push_back(i);
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
      return hash_coordinate_distance(s.core(x).node_id().bytes(), key.bytes()) <
             hash_coordinate_distance(s.core(y).node_id().bytes(), key.bytes());
    });
    const auto holds_older = [&](std::size_t at) {
      return std::find(c.older_at.begin(), c.older_at.end(), at) != c.older_at.end();
    };
    const SignedValueData older = s.make_value(a, record, 0, 1, {'o'});
    const SignedValueData network = s.make_value(a, record, 0, 2, {'n'});
    for (std::size_t at = 0; at < order.size(); ++at)
      ASSERT_TRUE(s.store_record(s.core(order[at]), record, {{0, holds_older(at) ? older : network}}));

    // The cores with the older value answer first: they take the queued
    // value before anyone returns the network's.
    for (std::size_t at = 0; at < order.size(); ++at) {
      LinkParams link;
      link.latency = std::chrono::milliseconds(holds_older(at) ? 1 : 20);
      s.cores().net().set_link(a.host(), s.core(order[at]).host(), link);
      s.cores().net().set_link(s.core(order[at]).host(), a.host(), link);
    }

    set_online(a, false);
    const SignedValueData queued = s.make_value(a, record, 0, 2, {'q'});
    ASSERT_TRUE(s.cores().run(sm(a)->set_local_subkey_offline(
        record_key, 0, std::make_shared<const SignedValueData>(queued), SafetySelection::unsafe(), true)));
    EXPECT_FALSE(s.cores().run(sm(a)->flush_record(record_key, 0ns)).value());
    set_online(a, true);

    // Each pass gets several of the set's time-outs before it counts as hung.
    const uint32_t limit_ms = 6 * internal_config().network.dht.set_value_timeout_ms;
    auto pass_ends = [&] {
      return s.cores().run([&]() -> Awaitable<bool> {
        auto passing = offline_subkey_writes_task_routine(a.context(), {}, 0, 0);
        auto raced = co_await race_first(std::move(passing), lumerk::sleep(limit_ms));
        co_return raced.has_value();
      }());
    };
    APIResult<bool> flushed = false;
    for (int pass = 0; pass < 5 && flushed && !*flushed; ++pass) {
      ASSERT_TRUE(pass_ends()) << "pass " << pass << " did not end within " << limit_ms << " ms";
      flushed = s.cores().run(sm(a)->flush_record(record_key, 0ns));
    }
    ASSERT_FALSE(flushed) << "reported flushed: " << (flushed ? *flushed : false);
    EXPECT_EQ(flushed.error(),
              LumerkAPIError::generic("offline write not applied: subkey 0 (the network holds seq 2)"));
    std::size_t taken = 0;
    for (std::size_t at : c.older_at) {
      auto held = s.cores().run(rpc_call_get_value(a.rpc(), to(a, s.core(order[at])), key, 0, nullptr));
      ASSERT_TRUE(held && held->value().answer.value) << at;
      taken += held->value().answer.value->value_data == queued.value_data;
    }
    EXPECT_GE(taken, 1u) << "the network held one value of seq 2 only";

    // Written again above the network's value: flushed.
    const SignedValueData above = s.make_value(a, record, 0, 3, {'a'});
    ASSERT_TRUE(s.cores().run(sm(a)->set_local_subkey_offline(
        record_key, 0, std::make_shared<const SignedValueData>(above), SafetySelection::unsafe(), true)));
    flushed = false;
    for (int pass = 0; pass < 5 && flushed && !*flushed; ++pass) {
      ASSERT_TRUE(pass_ends()) << "pass " << pass << " after the write above did not end";
      flushed = s.cores().run(sm(a)->flush_record(record_key, 0ns));
    }
    ASSERT_TRUE(flushed) << flushed.error().to_string();
    EXPECT_TRUE(*flushed);
  }
}

// One set of a core's measure: when it began after the core was first
// ReadyToOperate, whether it went to the offline queue, and how long the
// set and the flush after it took.
struct MeasuredSet {
  double after_ready_ms = 0;
  bool queued = false;
  double took_ms = 0;
  bool flushed = false;
};

struct WindowMeasure {
  // From the cores' attach: first ReadyToOperate; first health pass with the
  // public internet ready both ways (it posts the ready event); first
  // is_online of its store (the event delivered).
  std::optional<double> ready_ms;
  std::optional<double> health_ms;
  std::optional<double> online_ms;
  std::vector<MeasuredSet> sets;
  bool finished = false;
};

double ms_since(Timestamp from) { return static_cast<double>(monotonic_timestamp() - from) / 1000.0; }

// Polls the core's public internet until it is ReadyToOperate, then sets
// and flushes its record's subkey every 100 ms, until a few sets went
// straight to the network.
Awaitable<void> measure_window(SimCore& core, RecordKey record_key, Timestamp started, WindowMeasure& out) {
  const std::shared_ptr<StorageManager> manager = sm(core);
  for (uint32_t waited = 0; waited < 30'000 && !out.ready_ms; waited += 50) {
    if (core.public_internet()->compute_readiness().outbound == PublicInternetReadinessStage::ReadyToOperate)
      out.ready_ms = ms_since(started);
    else
      co_await lumerk::sleep(50);
  }
  const Timestamp ready_at = monotonic_timestamp();
  std::size_t direct = 0;
  for (uint8_t n = 0; out.ready_ms && direct < 3 && n < 60; ++n) {
    MeasuredSet m;
    m.after_ready_ms = ms_since(ready_at);
    const Timestamp begun = monotonic_timestamp();
    auto setting = manager->set_value(record_key, 0, {'w', n}, std::nullopt);
    APIResult<std::optional<ValueData>> set = co_await std::move(setting);
    EXPECT_TRUE(set) << core.name() << ": " << set.error().to_string();
    m.queued = manager->has_offline_subkey_writes();
    auto flushing = manager->flush_record(record_key, std::chrono::seconds(20));
    APIResult<bool> flushed = co_await std::move(flushing);
    m.took_ms = ms_since(begun);
    m.flushed = flushed && *flushed;
    EXPECT_TRUE(m.flushed) << core.name() << ": set " << int(n) << " not flushed"
                           << (flushed ? std::string() : ": " + flushed.error().to_string());
    direct += m.queued ? 0 : 1;
    out.sets.push_back(m);
    co_await lumerk::sleep(100);
  }
  out.finished = true;
}

// Notes when each core's health pass first finds it ready and when its
// store first calls itself online, until every measure is done.
Awaitable<void> watch_online(DhtScenario& s, Timestamp started, std::vector<WindowMeasure>& out) {
  const auto ready_in_health = [&](std::size_t i) {
    const SharedRoutingTableHealth health = s.core(i).routing_table()->get_routing_table_health();
    if (!health) return false;
    const auto it = health->routing_domain_health.find(RoutingDomain::PublicInternet);
    return it != health->routing_domain_health.end() && it->second.inbound_ready && it->second.outbound_ready;
  };
  const auto running = [&] {
    return std::any_of(out.begin(), out.end(), [](const WindowMeasure& m) { return !m.finished; });
  };
  while (running()) {
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (!out[i].health_ms && ready_in_health(i)) out[i].health_ms = ms_since(started);
      if (!out[i].online_ms && sm(s.core(i))->is_online()) out[i].online_ms = ms_since(started);
    }
    co_await lumerk::sleep(50);
  }
}

// How long after a fresh core first reports ReadyToOperate its sets still
// go to the offline queue, and what a queued set and its flush cost.
// The live readiness turns ReadyToOperate in the controllers' part of a
// routing table tick, after that tick's health pass; the next tick's
// health pass posts the ready event, which the event bus hands on once
// every handler of that tick is done, and the store goes online then:
// about a tick (1 s) after ReadyToOperate. A set queued meanwhile is
// written by the store's tick after that, about two ticks after the set.
// Reported for every core that gets ready (the window, the three times
// and each set: its start after ReadyToOperate, q queued or d direct, and
// what the set and its flush took); the bounds checked are generous ones.
TEST(OfflineWritesOnSim, SetsGoToTheOfflineQueueForAtMostAboutATickAfterReadyToOperate) {
  struct Case {
    uint64_t seed;
    uint32_t latency_ms;
    uint32_t jitter_ms;
  };
  for (const Case& c : {Case{137, 0, 0}, Case{138, 10, 50}}) {
    const uint64_t seed = c.seed;
    SCOPED_TRACE("seed " + std::to_string(seed));
    DhtScenarioOptions options;
    options.cores = kCores;
    options.seed = seed;
    options.link.latency = std::chrono::milliseconds(c.latency_ms);
    options.link.jitter = std::chrono::milliseconds(c.jitter_ms);
    DhtScenario s(options);
    // Each core's record, made before the cores attach (nothing goes to
    // the network).
    std::vector<RecordKey> keys;
    for (std::size_t i = 0; i < kCores; ++i) {
      const auto created = created_record(s, s.core(i), 1);
      ASSERT_TRUE(created);
      keys.push_back(created->first);
    }
    const Timestamp started = monotonic_timestamp();
    ASSERT_TRUE(s.start());
    std::vector<WindowMeasure> measures(kCores);
    s.cores().run([&]() -> Awaitable<void> {
      std::vector<MustJoinHandle<void>> runs;
      runs.push_back(spawn("online watch", watch_online(s, started, measures)));
      for (std::size_t i = 0; i < kCores; ++i)
        runs.push_back(spawn("window measure", measure_window(s.core(i), keys[i], started, measures[i])));
      for (MustJoinHandle<void>& run : runs) co_await run.join();
    }());

    std::size_t measured = 0;
    double widest = 0;
    std::vector<double> queued_took;
    for (std::size_t i = 0; i < kCores; ++i) {
      const WindowMeasure& m = measures[i];
      std::string line = "[window] seed " + std::to_string(seed) + " " + s.core(i).name() + ": ";
      if (!m.ready_ms) {
        std::printf("%snever ReadyToOperate\n", line.c_str());
        continue;
      }
      ++measured;
      std::optional<double> last_queued;
      for (const MeasuredSet& set : m.sets)
        if (set.queued) {
          last_queued = set.after_ready_ms;
          queued_took.push_back(set.took_ms);
        }
      if (m.online_ms) widest = std::max(widest, *m.online_ms - *m.ready_ms);
      const auto at = [](const std::optional<double>& ms) { return ms ? fmt::format("{:.0f} ms", *ms) : "never"; };
      line += fmt::format("ReadyToOperate at {:.0f} ms, ready in health at {}, online at {}, last queued set {} "
                          "after it; sets:",
                          *m.ready_ms, at(m.health_ms), at(m.online_ms),
                          last_queued ? fmt::format("{:.0f} ms", *last_queued) : "none");
      for (const MeasuredSet& set : m.sets)
        line += fmt::format(" {:.0f}{}{:.0f}", set.after_ready_ms, set.queued ? "q" : "d", set.took_ms);
      std::printf("%s\n", line.c_str());
      EXPECT_TRUE(m.online_ms && *m.online_ms - *m.ready_ms < 5'000) << s.core(i).name();
      for (const MeasuredSet& set : m.sets) EXPECT_LT(set.took_ms, 10'000) << s.core(i).name();
      // A set goes straight to the network within a few ticks.
      ASSERT_FALSE(m.sets.empty());
      EXPECT_FALSE(m.sets.back().queued) << s.core(i).name();
      EXPECT_LT(last_queued.value_or(0), 5'000) << s.core(i).name();
    }
    std::sort(queued_took.begin(), queued_took.end());
    std::printf(
        "[window] seed %llu, links %u+%u ms: %zu of %zu cores ReadyToOperate; a store online at most %.0f ms after it; %zu queued set+flush "
        "took %s ms\n",
        static_cast<unsigned long long>(seed), c.latency_ms, c.jitter_ms, measured, kCores, widest, queued_took.size(),
        queued_took.empty() ? "-"
                            : fmt::format("{:.0f}..{:.0f} (median {:.0f})", queued_took.front(), queued_took.back(),
                                          queued_took[queued_took.size() / 2])
                                  .c_str());
    EXPECT_GE(measured, kCores / 2);
  }
}

}  // namespace
}  // namespace lumerk::sim::offline_writes_sim_test
