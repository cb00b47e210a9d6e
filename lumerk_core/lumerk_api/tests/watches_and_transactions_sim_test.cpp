// Outbound watches and outbound transactions run together on sixteen
// cores of the DHT scenario (links of 10 to 60 ms losing 1 % of their
// packets, the last core hostile), through the watch driver and the
// transaction driver that stand in for the calls no product code makes
// yet.
//
// Watches: four cores watch an owner's record, first all of its subkeys,
// then a range; every owner set reaches every watcher as one value change
// within 5 s of the set's consensus; a watch renews across the expiration
// its nodes gave it; a cancelled watch hears nothing more; a watcher
// detached while changes are made sees them through change inspection
// once back; a ValueChanged from a node the watch is not placed with, or
// for a watch id no node gave, changes nothing.
//
// Transactions, on one core over three records (its own links lose
// nothing from here on: a command is sent once): begin, transactional
// gets and sets, commit (of each record's consensus set, at least as many
// nodes as a set needs hold the values and every other one what it held
// before; another core's forced get returns them); a rollback leaves
// everything as it was; a begin that cannot reach enough nodes fails with
// nothing applied and nothing held; the hostile core's TransactCommand for
// another node's transaction is refused and changes nothing; the core
// torn down in the middle of a commit comes back from its folder with all
// or none of the transaction's values.
//
// No timed wait of the cores passes its limit, except in the phases that
// cut links on purpose, a route hop's forward while a watcher is detached
// (a hop toward it waits on stream dials it refuses, one after another
// when two sends to it meet), and a transaction command's wait for a
// node's answer that the links lost (its limit is the time-out each node's
// exchange has, so one lost answer reaches it; a lock it holds meanwhile
// shows in the lock waits, which stay counted). Printed: the watch
// notification latency against a direct status round trip, and the
// commit against the same writes made one by one.
//
// The suite runs the watch phases and the transaction phases as two
// tests, each in a world of its own (the transactions after the first
// watch phase, its four watches held while they commit); the soak runs
// every phase in one world.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/network_manager/network/sim/tests/dht_test_support.h"
#include "lumerk_core/network_manager/network/sim/tests/sim_crash.h"
#include "lumerk_core/network_manager/network/sim/tests/transact_client.h"
#include "lumerk_core/rpc_coders/operations/statement_records.h"
#include "lumerk_core/storage_manager/transaction/begin/tests/transaction_driver.h"
#include "lumerk_core/storage_manager/local_record_store_interface/local_record_store_interface.h"
#include "lumerk_core/storage_manager/outbound_watch_manager/tests/watch_driver.h"
#include "lumerk_core/storage_manager/transaction/commit/commit_transaction.h"
#include "lumerk_core/storage_manager/transaction/commit/transaction_values.h"
#include "lumerk_core/storage_manager/transaction/rollback/rollback_transaction.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::watches_and_transactions_sim_test {
namespace {

using namespace sim::testing;

constexpr std::size_t kOwner = 0;
constexpr std::size_t kTransactor = 5;
constexpr std::size_t kReader = 6;
const std::vector<std::size_t> kWatchers = {1, 2, 3, 4};
constexpr uint32_t kDeliveredWithinMs = 5'000;
constexpr uint32_t kBoundMs = 120'000;

std::shared_ptr<StorageManager> sm_of(const SimCore& core) {
  return registry_component<StorageManager>(core.context());
}
void set_online(const SimCore& core, bool online) {
  sm_of(core)->on_routing_domain_ready(RoutingDomainReadyEvent{RoutingDomain::PublicInternet, online, online});
}
OpaqueRecordKey opaque_of(const RecordKey& key) { return OpaqueRecordKey(key.kind(), key.value().key); }
std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }
double ms_since(Timestamp since) { return static_cast<double>(raw_timestamp() - since) / 1000.0; }
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// What the run changes and how long it goes on.
struct MilestoneRun {
  uint64_t seed = 165;
  // Owner sets per watch phase.
  std::size_t changes = 4;
  // Whether the watches' renewal is left to the nodes' own expiration (ten
  // simulated minutes) instead of expirations brought forward.
  bool natural_expiration = false;
  // Whether the transactor is also started again from an image taken once
  // its commit has ended (every value there), besides the one taken as
  // the commit's local write begins.
  bool restart_after_commit = false;
  // Which phases run: the watch phases, the transaction phases (after the
  // first watch phase, so four watches are held while they commit), or
  // all of them in one world.
  enum class Phases { Watches, Transactions, All };
  Phases phases = Phases::All;
};

// The value changes each core's application was handed, with when.
struct Heard {
  Timestamp at = 0;
  ValueChangeReport report;
};
struct HeardChanges {
  std::mutex mutex;
  std::map<std::size_t, std::vector<Heard>> per_core;

  void handle(std::size_t core, LumerkUpdate update) {
    auto* report = std::get_if<ValueChangeReport>(&update.payload);
    if (!report) return;
    std::lock_guard lock(mutex);
    per_core[core].push_back(Heard{raw_timestamp(), std::move(*report)});
  }
  // The reports to `core` carrying `data`.
  std::vector<Heard> carrying(std::size_t core, const std::vector<uint8_t>& data) {
    std::lock_guard lock(mutex);
    std::vector<Heard> out;
    for (const Heard& h : per_core[core])
      if (h.report.value && h.report.value->data == data) out.push_back(h);
    return out;
  }
  std::size_t count(std::size_t core) {
    std::lock_guard lock(mutex);
    return per_core[core].size();
  }
};

// The log lines of timed waits that passed their limit, by the phase the
// run was in; and a hook run once, as the line is logged, when a local
// commit of a transaction begins (before it writes anything).
class WaitLines final : public log::Sink {
 public:
  void write(const log::Record& record) override {
    if (record.message.starts_with("StorageManager::flush_local_set[") &&
        record.message.find("record_count") != std::string::npos) {
      std::function<void()> hook;
      {
        std::lock_guard lock(mutex_);
        hook = std::exchange(on_local_commit_, {});
      }
      if (hook) hook();
    }
    if (record.message.find("Duration limit exceeded") == std::string::npos) return;
    std::lock_guard lock(mutex_);
    lines_.emplace_back(phase_, record.message);
  }
  void set_phase(std::string phase) {
    std::lock_guard lock(mutex_);
    phase_ = std::move(phase);
  }
  std::vector<std::pair<std::string, std::string>> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void on_local_commit(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    on_local_commit_ = std::move(hook);
  }

 private:
  mutable std::mutex mutex_;
  std::function<void()> on_local_commit_;
  std::string phase_;
  std::vector<std::pair<std::string, std::string>> lines_;
};

class Milestone {
 public:
  explicit Milestone(MilestoneRun run) : run_(run) {
    previous_sink_ = log::set_sink(waits_);
    previous_level_ = log::max_level();
    log::set_max_level(log::Level::Debug);
    DhtScenarioOptions o;
    o.cores = 16;
    o.hostile = true;
    o.seed = run.seed;
    o.link.latency = std::chrono::milliseconds(10);
    o.link.jitter = std::chrono::milliseconds(50);
    o.link.loss = 0.01;
    o.on_update = [heard = heard_](std::size_t core, LumerkUpdate update) { heard->handle(core, std::move(update)); };
    s_ = std::make_unique<DhtScenario>(o);
  }
  ~Milestone() {
    s_.reset();
    log::set_sink(previous_sink_);
    log::set_max_level(previous_level_);
  }

  void go() {
    ASSERT_TRUE(s_->start());
    s_->cores().run_for(5'000);
    for (std::size_t i = 0; i < s_->cores().size(); ++i) set_online(s_->core(i), true);
    const Timestamp began = raw_timestamp();
    using Phases = MilestoneRun::Phases;
    struct Phase {
      const char* name;
      void (Milestone::*run)();
      bool watches;
      bool transactions;
    };
    for (const Phase& p : std::vector<Phase>{{"watch all subkeys", &Milestone::watch_all_subkeys, true, true},
                                             {"watch a range", &Milestone::watch_a_range, true, false},
                                             {"renewal", &Milestone::renewal, true, false},
                                             {"cancel", &Milestone::cancel, true, false},
                                             {"detached watcher", &Milestone::detached_watcher, true, false},
                                             {"forged value changes", &Milestone::forged_value_changes, true, false},
                                             {"status round trips", &Milestone::status_round_trips, true, false},
                                             {"unheard changes", &Milestone::settle_untold, true, true},
                                             {"commit", &Milestone::commit, false, true},
                                             {"rollback", &Milestone::rollback, false, true},
                                             {"begin cut off", &Milestone::begin_cut_off, false, true},
                                             {"hostile command", &Milestone::hostile_command, false, true},
                                             {"crash during commit", &Milestone::crash_during_commit, false, true}}) {
      if ((run_.phases == Phases::Watches && !p.watches) || (run_.phases == Phases::Transactions && !p.transactions))
        continue;
      const char* name = p.name;
      auto phase = p.run;
      waits_->set_phase(name);
      const Timestamp at = raw_timestamp();
      const auto wall = std::chrono::steady_clock::now();
      const std::clock_t cpu = std::clock();
      (this->*phase)();
      std::printf("phase %s: %.1f s simulated, %.1f s wall, %.1f s processor\n", name, ms_since(at) / 1000.0,
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count(),
                  static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC);
      if (::testing::Test::HasFatalFailure()) break;
    }
    waits_->set_phase("end");
    std::printf("run: %.0f s simulated\n", ms_since(began) / 1000.0);
    report();
  }

 private:
  SimCore& core(std::size_t i) { return s_->core(i); }
  std::shared_ptr<StorageManager> sm(std::size_t i) { return sm_of(core(i)); }
  template <class T>
  std::optional<T> bounded(Awaitable<T> op, uint32_t ms = kBoundMs) {
    auto ended = s_->cores().run(timeout(ms, std::move(op)));
    if (!ended) return std::nullopt;
    return std::move(*ended);
  }
  std::optional<std::size_t> core_of(const NodeId& id) {
    for (std::size_t i = 0; i < s_->cores().size(); ++i)
      if (core(i).node_id() == id) return i;
    return std::nullopt;
  }

  // --- watches ---
  std::optional<OutboundWatch> watch_of(std::size_t w) {
    return sm(w)->with_inner([&](const StorageManagerInner& inner) -> std::optional<OutboundWatch> {
      const OutboundWatch* found = inner.outbound_watch_manager.watch(opaque_of(*watched_));
      return found ? std::optional(*found) : std::nullopt;
    });
  }
  // The watch's nodes as (core, watch id the node gave).
  std::vector<std::pair<std::size_t, uint64_t>> placements(std::size_t w) {
    return sm(w)->with_inner([&](const StorageManagerInner& inner) {
      std::vector<std::pair<std::size_t, uint64_t>> out;
      const OutboundWatch* found = inner.outbound_watch_manager.watch(opaque_of(*watched_));
      if (!found || !found->state) return out;
      for (const PerNodeKey& k : found->state->nodes()) {
        auto state = inner.outbound_watch_manager.per_node_states.find(k);
        std::optional<std::size_t> at = core_of(k.node_id);
        if (state != inner.outbound_watch_manager.per_node_states.end() && at)
          out.emplace_back(*at, state->second.watch_id);
      }
      return out;
    });
  }
  std::set<uint64_t> inbound_ids(std::size_t holder) {
    return sm(holder)->remote_record_store()->with_inner([&](auto& inner) {
      std::set<uint64_t> ids;
      if (const InboundWatchList* list = inner.inbound_watches.record_watches_get(opaque_of(*watched_)))
        for (const InboundWatch& w : list->watches) ids.insert(w.id);
      return ids;
    });
  }
  // The watcher's watch wants `subkeys` and every node it lists holds it.
  bool placed(std::size_t w, const ValueSubkeyRangeSet& subkeys) {
    const std::optional<OutboundWatch> watch = watch_of(w);
    if (!watch || !watch->state || watch->state->params().subkeys != subkeys) return false;
    const auto on = placements(w);
    if (on.empty()) return false;
    for (const auto& [holder, id] : on)
      if (!inbound_ids(holder).contains(id)) return false;
    return true;
  }
  void want(const std::vector<std::size_t>& watchers, std::optional<ValueSubkeyRangeSet> subkeys) {
    for (std::size_t w : watchers) {
      std::optional<OutboundWatchParameters> desired;
      if (subkeys) desired = OutboundWatchParameters{0, 1'000, *subkeys, std::nullopt, SafetySelection::unsafe()};
      ASSERT_TRUE(lumerk::testing::drive_desired_watch(*sm(w), *watched_, desired)) << "core " << w;
    }
    if (!subkeys) return;
    ASSERT_TRUE(s_->cores().run_until(
        [&] {
          for (std::size_t w : watchers)
            if (!placed(w, *subkeys)) return false;
          return true;
        },
        30'000, 200))
        << "a watch was not placed within 30 s";
  }

  // The owner sets `subkey`; the time of the set's consensus (its end).
  Timestamp owner_set(uint32_t subkey, const std::vector<uint8_t>& data) {
    auto set = bounded(sm(kOwner)->set_value(*watched_, subkey, data, std::nullopt), 60'000);
    EXPECT_TRUE(set && *set && !**set) << "owner set of subkey " << subkey << ": "
                                       << (!set    ? "timed out"
                                           : !*set ? set->error().to_string()
                                                   : "a newer value");
    return raw_timestamp();
  }
  std::vector<uint8_t> change_data(uint32_t subkey) {
    return bytes("change " + std::to_string(++changes_made_) + " of subkey " + std::to_string(subkey));
  }
  // One owner set that `told` must each hear once within 5 s of its
  // consensus and `untold` not at all; latencies noted.
  void change(uint32_t subkey, const std::vector<std::size_t>& told, const std::vector<std::size_t>& untold) {
    const std::vector<uint8_t> data = change_data(subkey);
    const Timestamp consensus = owner_set(subkey, data);
    const bool all_heard = s_->cores().run_until(
        [&] {
          for (std::size_t w : told)
            if (heard_->carrying(w, data).empty()) return false;
          return true;
        },
        kDeliveredWithinMs, 20);
    if (!untold.empty()) untold_.push_back(Untold{consensus, untold, data, changes_made_});
    for (std::size_t w : told) {
      const std::vector<Heard> got = heard_->carrying(w, data);
      if (got.empty()) {
        faults_.push_back("core " + std::to_string(w) + " did not hear change " + std::to_string(changes_made_) +
                          " within 5 s");
        continue;
      }
      notify_ms_.push_back(got.front().at > consensus ? static_cast<double>(got.front().at - consensus) / 1000.0 : 0);
      checked_once_.emplace_back(w, data);
    }
    (void)all_heard;
  }
  // The changes some watchers were not to hear, checked together once the
  // watch phases are over and 5 s have passed since the last one's
  // consensus.
  struct Untold {
    Timestamp consensus = 0;
    std::vector<std::size_t> watchers;
    std::vector<uint8_t> data;
    std::size_t number = 0;
  };
  void settle_untold() {
    if (untold_.empty()) return;
    const Timestamp until = untold_.back().consensus + kDeliveredWithinMs * 1'000;
    if (raw_timestamp() < until) s_->cores().run_for(static_cast<uint32_t>((until - raw_timestamp()) / 1'000) + 1);
    for (const Untold& u : untold_)
      for (std::size_t w : u.watchers)
        if (!heard_->carrying(w, u.data).empty())
          faults_.push_back("core " + std::to_string(w) + " heard change " + std::to_string(u.number));
    untold_.clear();
  }

  void watch_all_subkeys() {
    const APIResult<DHTRecordDescriptor> created = s_->cores().run(sm(kOwner)->create_record(
        kCryptoKindLMK0, DHTSchema(*DHTSchemaDFLT::create(4)), std::nullopt, SafetySelection::unsafe()));
    ASSERT_TRUE(created) << created.error().to_string();
    watched_ = created->key();
    owner_ = created->owner_keypair();
    ASSERT_TRUE(owner_);
    owner_set(0, bytes("first"));
    for (std::size_t w : kWatchers) {
      auto opened = bounded(sm(w)->open_record(*watched_, std::nullopt, SafetySelection::unsafe()));
      ASSERT_TRUE(opened && *opened) << "core " << w << " could not open the record";
    }
    want(kWatchers, range(0, 3));
    for (std::size_t c = 0; c < run_.changes; ++c) change(static_cast<uint32_t>(c % 4), kWatchers, {});
  }

  void watch_a_range() {
    want(kWatchers, range(1, 2));
    for (std::size_t c = 0; c < run_.changes; ++c) {
      const auto subkey = static_cast<uint32_t>(c % 4);
      if (subkey == 1 || subkey == 2)
        change(subkey, kWatchers, {});
      else
        change(subkey, {}, kWatchers);
    }
  }

  // The expirations the nodes gave brought forward to 15 s from now on
  // both sides (inside the renew window, with time left for a renewal
  // the links lost to be asked again) unless the run waits for the
  // nodes' own; changes before and after the old expiration all arrive,
  // and afterwards every watch is held again with a later expiration.
  void renewal() {
    const Timestamp expiry = raw_timestamp() + 15'000'000;
    if (!run_.natural_expiration)
      for (std::size_t w : kWatchers) {
        const auto on = placements(w);
        sm(w)->with_inner([&](StorageManagerInner& inner) {
          for (auto& [k, state] : inner.outbound_watch_manager.per_node_states)
            if (opaque_of(k.record_key) == opaque_of(*watched_)) state.expiration = expiry;
        });
        for (const auto& placement : on)
          sm(placement.first)->remote_record_store()->with_inner([&](auto& inner) {
            if (InboundWatchList* list = inner.inbound_watches.record_watches_get(opaque_of(*watched_)))
              for (InboundWatch& watch : list->watches)
                if (watch.id == placement.second) watch.params.expiration = expiry;
          });
      }
    const uint32_t span_ms = run_.natural_expiration ? internal_config().network.dht.max_watch_expiration_ms + 60'000
                                                     : 16'000;
    const uint32_t every_ms = run_.natural_expiration ? 30'000 : 8'000;
    // A change every `every_ms`, the last at the end of the span.
    const Timestamp start = raw_timestamp();
    for (uint32_t c = 0;; ++c) {
      change(1 + c % 2, kWatchers, {});
      const uint32_t next_ms = (c + 1) * every_ms;
      if (next_ms > span_ms) break;
      const double now_ms = ms_since(start);
      if (now_ms < next_ms) s_->cores().run_for(next_ms - static_cast<uint32_t>(now_ms));
    }
    const Timestamp later = raw_timestamp() + 60'000'000;
    for (std::size_t w : kWatchers) {
      EXPECT_TRUE(placed(w, range(1, 2))) << "core " << w << " lost its watch";
      const std::optional<OutboundWatch> watch = watch_of(w);
      if (!watch || !watch->state) continue;
      sm(w)->with_inner([&](const StorageManagerInner& inner) {
        for (const PerNodeKey& k : watch->state->nodes()) {
          auto state = inner.outbound_watch_manager.per_node_states.find(k);
          if (state != inner.outbound_watch_manager.per_node_states.end())
            EXPECT_GT(state->second.expiration, later) << "core " << w << ": a node's watch was not renewed";
        }
      });
    }
  }

  std::string cancel_left(std::size_t w, const std::vector<std::pair<std::size_t, uint64_t>>& on) {
    std::string out;
    if (const std::optional<OutboundWatch> watch = watch_of(w)) out += watch->debug_text() + "; ";
    for (const auto& [holder, id] : on)
      if (inbound_ids(holder).contains(id))
        out += "core " + std::to_string(holder) + " holds " + std::to_string(id) + "; ";
    return out;
  }

  void cancel() {
    const std::size_t gone = kWatchers[0];
    const auto on = placements(gone);
    want({gone}, std::nullopt);
    ASSERT_TRUE(s_->cores().run_until([&] { return !watch_of(gone); }, 20'000, 200))
        << "the cancelled watch stayed: " << cancel_left(gone, on);
    // A node whose cancel the links lost keeps the watch until it expires;
    // what it still sends is not for any watch of the watcher's.
    std::size_t kept = 0;
    for (const auto& [holder, id] : on) kept += inbound_ids(holder).contains(id) ? 1 : 0;
    std::printf("cancelled: %zu of %zu nodes still hold the watch\n", kept, on.size());
    for (std::size_t c = 0; c < 2; ++c)
      change(static_cast<uint32_t>(1 + c), {kWatchers[1], kWatchers[2], kWatchers[3]}, {gone});
  }

  // A watcher detached while the owner changes two subkeys; back, a
  // change inspection shows it the first missed value, naming both
  // subkeys, once; its watch then hears the next change.
  void detached_watcher() {
    const std::size_t away = kWatchers[1];
    ASSERT_TRUE(s_->cores().detach(core(away)));
    set_online(core(away), false);
    const std::vector<uint8_t> first = change_data(1);
    owner_set(1, first);
    owner_set(2, change_data(2));
    s_->cores().run_for(kDeliveredWithinMs);
    EXPECT_TRUE(heard_->carrying(away, first).empty());
    ASSERT_TRUE(s_->cores().attach(core(away)));
    set_online(core(away), true);
    auto inspected = bounded(sm(away)->inspect_for_changes(*watched_, range(1, 2)));
    ASSERT_TRUE(inspected) << "the change inspection did not end";
    EXPECT_TRUE(*inspected) << inspected->error().to_string();
    ASSERT_TRUE(s_->cores().run_until([&] { return !heard_->carrying(away, first).empty(); }, kDeliveredWithinMs))
        << "the missed change was not reported";
    s_->cores().run_for(2'000);
    const std::vector<Heard> missed = heard_->carrying(away, first);
    ASSERT_EQ(missed.size(), 1u);
    EXPECT_EQ(missed[0].report.subkeys, range(1, 2));
    ASSERT_TRUE(s_->cores().run_until([&] { return placed(away, range(1, 2)); }, 30'000, 200));
    change(2, {kWatchers[1], kWatchers[2], kWatchers[3]}, {kWatchers[0]});
  }

  // A well-signed newer value, sent as a ValueChanged by a core the watch
  // is not placed with (under a real watch id), then by a holder under an
  // id it never gave: the watcher hears nothing and keeps its value.
  void forged_value_changes() {
    const std::size_t target = kWatchers[2];
    const auto on = placements(target);
    ASSERT_FALSE(on.empty());
    std::optional<std::size_t> stranger;
    for (std::size_t i = s_->cores().size(); i-- > 0;)
      if (i != target && i != kOwner &&
          std::none_of(on.begin(), on.end(), [&](const auto& p) { return p.first == i; })) {
        stranger = i;
        break;
      }
    ASSERT_TRUE(stranger);
    const auto local_seq = [&]() -> std::optional<ValueSeqNum> {
      auto got =
          s_->cores().run(get_local_subkey(sm(target)->local_record_store().value(), opaque_of(*watched_), 1, false));
      if (!got || !got->opt_value || !*got->opt_value) return std::nullopt;
      return (*got->opt_value)->value_data.seq();
    };
    const std::optional<ValueSeqNum> before = local_seq();
    ASSERT_TRUE(before);
    auto blob = EncryptedValueData::create(*before + 1, bytes("forged"), key_pair_public(*owner_), std::nullopt);
    ASSERT_TRUE(blob);
    auto forged = s_->cores().run(
        SignedValueData::sign(*blob, key_pair_public(*owner_), 1, *owner_, s_->crypto_system(core(kOwner))));
    ASSERT_TRUE(forged);
    uint64_t unknown_id = 1;
    for (const auto& [holder, id] : on) unknown_id = std::max(unknown_id, id + 1'000);
    const std::size_t heard_before = heard_->count(target);
    for (const auto& [from, id] : {std::pair{*stranger, on.front().second}, std::pair{on.front().first, unknown_id}})
      for (int copy = 0; copy < 3; ++copy) {
        auto statement = set_value_changed(opaque_of(*watched_), ValueSubkeyRangeSet::single(1), 100, id, *forged);
        ASSERT_TRUE(statement);
        (void)s_->cores().run(core(from).rpc()->rpc_call_value_changed(to(core(from), core(target)), *statement));
      }
    s_->cores().run_for(3'000);
    EXPECT_EQ(heard_->count(target), heard_before) << "a forged value change was reported";
    EXPECT_EQ(local_seq(), before) << "a forged value change was stored";
    EXPECT_EQ(placements(target), on);
  }

  void status_round_trips() {
    for (int round = 0; round < 5; ++round)
      for (std::size_t w : kWatchers) {
        const Timestamp at = raw_timestamp();
        auto status = s_->cores().run(core(w).rpc()->rpc_call_status(to(core(w), core(kOwner))));
        if (status) status_ms_.push_back(ms_since(at));
      }
  }

  // --- transactions ---
  TransactionDriver driver() { return TransactionDriver(*s_, core(kTransactor)); }
  SharedSignedValue value_for(const DhtTestRecord& record, uint32_t subkey, uint32_t seq, const std::string& data) {
    return std::make_shared<const SignedValueData>(s_->make_value(core(kTransactor), record, subkey, seq, bytes(data)));
  }
  // Writes one value into each record through the transaction.
  void write_each(OutboundTransactionHandle h, const std::vector<SharedSignedValue>& values) {
    for (std::size_t r = 0; r < records_.size(); ++r) {
      auto wrote = bounded(transaction_set_write_step(sm(kTransactor), h, TransactionDriver::record_key(records_[r]),
                                                      records_[r].key, 0, values[r]));
      ASSERT_TRUE(wrote) << "transactional set did not end";
      ASSERT_TRUE(*wrote) << wrote->error().to_string();
    }
  }
  std::vector<SharedSignedValue> version(uint32_t seq, const std::string& what) {
    std::vector<SharedSignedValue> out;
    for (std::size_t r = 0; r < records_.size(); ++r)
      out.push_back(value_for(records_[r], 0, seq, what + " of record " + std::to_string(r)));
    return out;
  }
  std::optional<SignedValueData> remote_value(std::size_t at, const OpaqueRecordKey& key, uint32_t subkey) {
    std::optional<RemoteRecordStore> store = sm(at)->remote_record_store();
    if (!store) return std::nullopt;
    auto got = s_->cores().run(store->get_subkey(key, subkey, false));
    if (!got || !got->opt_value || !*got->opt_value) return std::nullopt;
    return **got->opt_value;
  }
  std::optional<SignedValueData> transactor_local(const OpaqueRecordKey& key, uint32_t subkey) {
    auto got = s_->cores().run(get_local_subkey(sm(kTransactor)->local_record_store().value(), key, subkey, false));
    if (!got || !got->opt_value || !*got->opt_value) return std::nullopt;
    return **got->opt_value;
  }
  // Per record, the cores of the transaction's node transactions.
  std::vector<std::vector<std::size_t>> consensus_of(TransactionDriver& d, OutboundTransactionHandle h) {
    std::vector<std::vector<std::size_t>> out;
    for (const DhtTestRecord& record : records_) {
      std::vector<std::size_t> nodes;
      for (const NodeTransaction& n : d.node_transactions(h, record.key))
        if (std::optional<std::size_t> at = core_of(n.rnxid.node_id)) nodes.push_back(*at);
      EXPECT_GE(nodes.size(), internal_config().network.dht.set_value_count) << record.key.to_string();
      out.push_back(std::move(nodes));
    }
    return out;
  }
  // What every other honest core's remote store and the transactor's
  // local store hold of subkey 0 of each record.
  using Holdings = std::map<std::pair<std::size_t, std::size_t>, std::optional<SignedValueData>>;
  Holdings holdings() {
    Holdings out;
    for (std::size_t r = 0; r < records_.size(); ++r) {
      for (std::size_t at = 0; at + 1 < s_->cores().size(); ++at)
        if (at != kTransactor) out[{at, r}] = remote_value(at, records_[r].key, 0);
      out[{kTransactor, r}] = transactor_local(records_[r].key, 0);
    }
    return out;
  }
  // The honest nodes of each record's consensus set hold `values`, at
  // least as many as a set needs. A node whose Commit the links lost is
  // not asked again once enough nodes took it: the commit leaves it out
  // and rolls its transaction back, so it still holds what it held
  // before, `previous` (nothing when none), and nothing else. The
  // transactor's local store holds `values`.
  void everywhere(const std::vector<SharedSignedValue>& values, const std::vector<SharedSignedValue>& previous,
                  const std::vector<std::vector<std::size_t>>& consensus, const std::string& when) {
    for (std::size_t r = 0; r < records_.size(); ++r) {
      std::size_t holding = 0;
      for (std::size_t at : consensus[r]) {
        if (at == s_->cores().size() - 1) continue;
        const std::optional<SignedValueData> held = remote_value(at, records_[r].key, 0);
        if (held && *held == *values[r]) {
          ++holding;
          continue;
        }
        ++missed_commits_;
        const std::optional<SignedValueData> before = previous.empty() ? std::nullopt
                                                                       : std::optional<SignedValueData>(*previous[r]);
        EXPECT_EQ(held, before) << when << ": record " << r << " on core " << at << " holds another value";
      }
      EXPECT_GE(holding, internal_config().network.dht.set_value_count) << when << ": record " << r;
      EXPECT_EQ(transactor_local(records_[r].key, 0), *values[r]) << when << ": record " << r << " locally";
    }
  }
  bool unlocked() {
    std::vector<OpaqueRecordKey> keys;
    for (const DhtTestRecord& r : records_) keys.push_back(r.key);
    return sm(kTransactor)->record_lock_table().try_lock_records(keys, StorageManagerLockPurpose::Close).has_value();
  }
  std::vector<RecordKey> record_keys() {
    std::vector<RecordKey> out;
    for (const DhtTestRecord& r : records_) out.push_back(TransactionDriver::record_key(r));
    return out;
  }

  // From the first transaction on, the transactor's links to every other
  // core keep their delay but lose nothing: each node's command of a
  // stage is sent once, and a lost one or its lost answer would pass the
  // stage's timed wait and leave that node a stage behind, which is no
  // part of what the transaction phases check.
  void lossless_transactor_links() {
    sim::SimNetwork& net = s_->cores().net();
    const sim::NodeIndex here = core(kTransactor).host();
    for (std::size_t i = 0; i < s_->cores().size(); ++i) {
      if (i == kTransactor) continue;
      const sim::NodeIndex there = core(i).host();
      for (const auto& [from, to] : {std::pair{here, there}, std::pair{there, here}}) {
        sim::LinkParams link = net.link(from, to);
        link.loss = 0;
        net.set_link(from, to, link);
      }
    }
  }

  void commit() {
    lossless_transactor_links();
    TransactionDriver d = driver();
    for (int r = 0; r < 3; ++r) records_.push_back(d.open_new(2));
    const Timestamp began = raw_timestamp();
    const APIResult<OutboundTransactionHandle> h = d.begin(record_keys());
    ASSERT_TRUE(h) << h.error().to_string();
    const std::vector<std::vector<std::size_t>> consensus = consensus_of(d, *h);
    for (const DhtTestRecord& record : records_) {
      auto got = bounded(transaction_get(sm(kTransactor), *h, TransactionDriver::record_key(record), 0));
      ASSERT_TRUE(got) << "transactional get did not end";
      ASSERT_TRUE(*got) << got->error().to_string();
      EXPECT_FALSE(**got) << "a new record had a value";
    }
    committed_ = version(0, "committed");
    write_each(*h, committed_);
    if (::testing::Test::HasFatalFailure()) return;
    const Timestamp committing = raw_timestamp();
    auto done = bounded(commit_transaction(sm(kTransactor), *h));
    commit_ms_ = ms_since(committing);
    transaction_ms_ = ms_since(began);
    ASSERT_TRUE(done && *done) << (done ? done->error().to_string() : "commit did not end");
    everywhere(committed_, {}, consensus, "after the commit");
    // Another core's forced get.
    for (std::size_t r = 0; r < records_.size(); ++r) {
      const RecordKey key = TransactionDriver::record_key(records_[r]);
      auto opened = bounded(sm(kReader)->open_record(key, std::nullopt, SafetySelection::unsafe()));
      ASSERT_TRUE(opened && *opened) << "the reader could not open record " << r;
      auto got = bounded(sm(kReader)->get_value(key, 0, true));
      ASSERT_TRUE(got && *got && **got) << "the reader's forced get of record " << r << " failed";
      EXPECT_EQ((**got)->data, committed_[r]->value_data.data()) << "record " << r;
    }
    // The same number of writes, one by one, outside any transaction.
    for (std::size_t r = 0; r < records_.size(); ++r) {
      const Timestamp at = raw_timestamp();
      auto set = bounded(sm(kTransactor)
                             ->set_value(TransactionDriver::record_key(records_[r]), 1,
                                         bytes("plain set " + std::to_string(r)), std::nullopt));
      EXPECT_TRUE(set && *set && !**set) << "plain set of record " << r;
      one_by_one_ms_ += ms_since(at);
    }
  }

  void rollback() {
    TransactionDriver d = driver();
    const Holdings before = holdings();
    const APIResult<OutboundTransactionHandle> h = d.begin(record_keys());
    ASSERT_TRUE(h) << h.error().to_string();
    write_each(*h, version(1, "rolled back"));
    auto rolled = bounded(rollback_transaction(sm(kTransactor), *h));
    ASSERT_TRUE(rolled && *rolled) << (rolled ? rolled->error().to_string() : "rollback did not end");
    EXPECT_FALSE(d.held(*h));
    EXPECT_EQ(holdings(), before) << "the rollback changed a store";
  }

  // Only two other cores reachable: the begin cannot reach its consensus.
  void begin_cut_off() {
    TransactionDriver d = driver();
    const Holdings before = holdings();
    std::vector<std::pair<sim::NodeIndex, sim::NodeIndex>> cut;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < s_->cores().size(); ++i) {
      if (i == kTransactor) continue;
      if (kept < 2 && i != s_->cores().size() - 1) {
        ++kept;
        continue;
      }
      cut.emplace_back(core(kTransactor).host(), core(i).host());
      cut.emplace_back(core(i).host(), core(kTransactor).host());
    }
    for (const auto& [from, to] : cut) s_->cores().net().cut(from, to);
    const APIResult<OutboundTransactionHandle> h = d.begin(record_keys());
    for (const auto& [from, to] : cut) s_->cores().net().restore(from, to);
    EXPECT_FALSE(h) << "a begin with two nodes reachable succeeded";
    if (h) d.retire(*h);
    EXPECT_TRUE(s_->cores().run_until([&] { return unlocked(); }, 30'000)) << "the records stayed locked";
    EXPECT_TRUE(s_->cores().run_until(
        [&] {
          for (const DhtTestRecord& record : records_)
            if (d.inbound_on_servers(record.key) != 0) return false;
          return true;
        },
        60'000, 500))
        << "a server kept a transaction of the failed begin";
    EXPECT_EQ(holdings(), before) << "the failed begin changed a store";
    // Cut off from most nodes the transactor may have gone offline; the
    // next transaction waits until it is back.
    ASSERT_TRUE(s_->cores().run_until([&] { return sm(kTransactor)->is_online(); }, 60'000, 200))
        << "the transactor stayed offline once its links were back";
    // A stream dial begun over a cut link waits out its whole connect
    // time-out, however soon the link is back, and a send to the same
    // address waits for it before it dials again: the waits the cut left
    // behind end inside this phase, and the next one starts clean.
    s_->cores().run_for(2 * internal_config().network.connection_initial_timeout_ms);
  }

  // The hostile core knows a node transaction's id on one server and sends
  // its own commands for it there: refused, and the transaction's own
  // commit then goes through.
  void hostile_command() {
    TransactionDriver d = driver();
    const APIResult<OutboundTransactionHandle> h = d.begin(record_keys());
    ASSERT_TRUE(h) << h.error().to_string();
    const std::vector<std::vector<std::size_t>> consensus = consensus_of(d, *h);
    const std::vector<SharedSignedValue> next = version(2, "after the hostile commands");
    write_each(*h, next);
    const Holdings before = holdings();
    std::optional<NodeTransaction> target;
    std::optional<std::size_t> server;
    for (const NodeTransaction& n : d.node_transactions(*h, records_[0].key)) {
      server = core_of(n.rnxid.node_id);
      if (server && *server != s_->cores().size() - 1) {
        target = n;
        break;
      }
    }
    ASSERT_TRUE(target && server);
    std::printf("hostile commands to core %zu\n", *server);
    TransactClient hostile(*s_, s_->hostile(), records_[0]);
    hostile.set_sequencing(Sequencing::PreferOrdered);
    for (TransactCommand command : {TransactCommand::End, TransactCommand::Commit, TransactCommand::Rollback}) {
      TransactCommandResult answered = hostile.command_once(core(*server), target->rnxid.xid, command);
      for (int tries = 1; tries < 5 && unanswered(answered); ++tries)
        answered = hostile.command_once(core(*server), target->rnxid.xid, command);
      EXPECT_FALSE(valid(answered)) << "the hostile core's command " << static_cast<int>(command) << " was taken";
    }
    EXPECT_EQ(d.held_on_servers(records_[0].key, {*target}), 1u) << "the server lost the transaction";
    EXPECT_EQ(holdings(), before) << "a hostile command changed a store";
    auto done = bounded(commit_transaction(sm(kTransactor), *h));
    ASSERT_TRUE(done && *done) << (done ? done->error().to_string() : "commit did not end");
    everywhere(next, committed_, consensus, "after the hostile commands");
    committed_ = next;
  }

  // The transactor's table store taken as its commit, done on the nodes,
  // begins its local write, and (when the run asks) once the commit has
  // ended: started again from the first, all or none of the values are
  // there; from the second, all of them.
  void crash_during_commit() {
    const std::vector<SharedSignedValue> next = version(3, "committed before the crash");
    std::optional<CrashImage> during, after;
    std::optional<APIResult<void>> committed;
    {
      TransactionDriver d = driver();
      const APIResult<OutboundTransactionHandle> h = d.begin(record_keys());
      ASSERT_TRUE(h) << h.error().to_string();
      write_each(*h, next);
      waits_->on_local_commit([&] { during = take_crash_image(s_->cores(), kTransactor); });
      s_->cores().run([&]() -> Awaitable<void> {
        auto running = spawn("commit before the crash", timeout(kBoundMs, commit_transaction(sm(kTransactor), *h)));
        auto ended = co_await running.join();
        if (ended) committed = std::move(*ended);
        if (run_.restart_after_commit) after = take_crash_image(s_->cores(), kTransactor);
      }());
    }
    ASSERT_TRUE(committed && *committed) << (committed ? committed->error().to_string() : "commit did not end");
    ASSERT_TRUE(during) << "no image was taken as the local write began";
    ASSERT_EQ(during->fault(), "");
    std::vector<std::pair<const CrashImage*, bool>> images = {{&*during, false}};
    if (run_.restart_after_commit) {
      ASSERT_TRUE(after);
      ASSERT_EQ(after->fault(), "");
      images.emplace_back(&*after, true);
    }
    for (const auto& [image, whole] : images) {
      ASSERT_TRUE(s_->crash_restart(kTransactor, *image));
      set_online(core(kTransactor), true);
      std::size_t new_values = 0, old_values = 0;
      for (std::size_t r = 0; r < records_.size(); ++r) {
        const std::optional<SignedValueData> held = transactor_local(records_[r].key, 0);
        if (held == *next[r])
          ++new_values;
        else if (held == *committed_[r])
          ++old_values;
        else
          ADD_FAILURE() << "record " << r << " holds neither value";
      }
      std::printf("restarted from the image %s the commit: %zu records new, %zu old\n", whole ? "after" : "during",
                  new_values, old_values);
      if (whole)
        EXPECT_EQ(new_values, records_.size()) << "a committed value was lost";
      else
        EXPECT_TRUE(new_values == 0 || new_values == records_.size()) << "the commit was half applied";
    }
  }

  void report() {
    const double s50 = quantile(status_ms_, 0.5), s90 = quantile(status_ms_, 0.9);
    const double n50 = quantile(notify_ms_, 0.5), n90 = quantile(notify_ms_, 0.9);
    if (!status_ms_.empty()) {
      std::printf("status round trip: %.1f ms median, %.1f ms p90 (%zu)\n", s50, s90, status_ms_.size());
      std::printf("watch notification after consensus: %.1f ms median, %.1f ms p90 (%zu): %.2fx / %.2fx\n", n50, n90,
                  notify_ms_.size(), s50 > 0 ? n50 / s50 : 0.0, s90 > 0 ? n90 / s90 : 0.0);
    }
    if (!records_.empty())
      std::printf("commit %.0f ms (whole transaction %.0f ms) against %zu sets one by one %.0f ms: %.2fx (%.2fx)\n",
                  commit_ms_, transaction_ms_, records_.size(), one_by_one_ms_,
                  one_by_one_ms_ > 0 ? commit_ms_ / one_by_one_ms_ : 0.0,
                  one_by_one_ms_ > 0 ? transaction_ms_ / one_by_one_ms_ : 0.0);
    // Each change a watcher was to hear, heard once.
    for (const auto& [w, data] : checked_once_) {
      const std::size_t times = heard_->carrying(w, data).size();
      if (times != 1)
        faults_.push_back("core " + std::to_string(w) + " heard \"" + std::string(data.begin(), data.end()) + "\" " +
                          std::to_string(times) + " times");
    }
    // The timed waits: only where links were cut on purpose, a route
    // forward while a watcher was detached, or a transaction command that
    // waited out an answer.
    std::size_t excused = 0, toward_detached = 0, waited_out = 0;
    for (const auto& [phase, line] : waits_->lines()) {
      if (phase == "begin cut off" || phase == "crash during commit") {
        ++excused;
        continue;
      }
      if (phase == "detached watcher" && line.find("rpc_route stmt: Duration limit exceeded") != std::string::npos) {
        ++toward_detached;
        continue;
      }
      if (line.find("outbound_transact_command: Duration limit exceeded") != std::string::npos ||
          line.find("outbound_transact_begin: Duration limit exceeded") != std::string::npos) {
        ++waited_out;
        continue;
      }
      faults_.push_back("in " + phase + ": " + line);
    }
    std::printf("%zu timed waits passed their limit where links were cut\n", excused);
    std::printf("%zu route forwards passed their limit while a watcher was detached\n", toward_detached);
    std::printf("%zu transaction commands waited their whole time-out for an answer\n", waited_out);
    std::printf("%zu nodes of a consensus set missed a commit (its command lost)\n", missed_commits_);
    // On a fault, everything one watcher heard, for whoever reads the log.
    if (!faults_.empty()) {
      std::lock_guard lock(heard_->mutex);
      for (const Heard& h : heard_->per_core[kWatchers[1]]) {
        const std::string value = h.report.value ? std::string(h.report.value->data.begin(), h.report.value->data.end())
                                                 : "none";
        std::printf("core %zu heard at %.1f s: subkeys %s count %u value %s\n", kWatchers[1],
                    static_cast<double>(h.at) / 1e6, h.report.subkeys.debug_text().c_str(), h.report.count,
                    value.c_str());
      }
    }
    std::string listed;
    for (std::size_t k = 0; k < faults_.size() && k < 20; ++k) listed += "\n  " + faults_[k];
    EXPECT_TRUE(faults_.empty()) << faults_.size() << " faults:" << listed;
  }

  MilestoneRun run_;
  std::shared_ptr<WaitLines> waits_ = std::make_shared<WaitLines>();
  std::shared_ptr<log::Sink> previous_sink_;
  log::Level previous_level_ = log::Level::Info;
  std::shared_ptr<HeardChanges> heard_ = std::make_shared<HeardChanges>();
  std::unique_ptr<DhtScenario> s_;

  std::optional<RecordKey> watched_;
  std::optional<KeyPair> owner_;
  std::size_t changes_made_ = 0;
  std::vector<std::pair<std::size_t, std::vector<uint8_t>>> checked_once_;
  std::vector<Untold> untold_;
  std::vector<double> notify_ms_, status_ms_;

  std::vector<DhtTestRecord> records_;
  std::vector<SharedSignedValue> committed_;
  double commit_ms_ = 0, transaction_ms_ = 0, one_by_one_ms_ = 0;
  std::size_t missed_commits_ = 0;

  std::vector<std::string> faults_;
};

TEST(WatchesAndTransactionsOnSim, SixteenCoresWatch) {
  Milestone milestone(MilestoneRun{.phases = MilestoneRun::Phases::Watches});
  milestone.go();
}
TEST(WatchesAndTransactionsOnSim, SixteenCoresCommitWhileWatched) {
  Milestone milestone(MilestoneRun{.phases = MilestoneRun::Phases::Transactions});
  milestone.go();
}

// More changes, the watches renewed across the expiration their nodes
// gave them (ten simulated minutes), and the transactor started again
// also from its image after the commit: under soak.
TEST(WatchesAndTransactionsOnSim, DISABLED_LongRunWithRenewalsAtTheNodesOwnExpiration) {
  Milestone milestone(
      MilestoneRun{.seed = 1651, .changes = 12, .natural_expiration = true, .restart_after_commit = true});
  milestone.go();
}

}  // namespace
}  // namespace lumerk::watches_and_transactions_sim_test
