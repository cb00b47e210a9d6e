// The rehydration of one record on a started storage manager with a real
// local store and a scripted network inspection: the choice of subkeys,
// the outcomes of the direct route, the queuing of the chosen subkeys and
// a Close that queues behind a running rehydration.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/routing_table/tests/table_fixture.h"
#include "lumerk_core/storage_manager/local_record_store_interface/tests/local_store_fixture.h"
#include "lumerk_core/storage_manager/rehydrate/rehydrate.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::rehydrate_test {
namespace {

using namespace local_store_testing;

const SafetySelection kStored = SafetySelection::unsafe(Sequencing::PreferOrdered);
const SafetySelection kOpened = SafetySelection::unsafe(Sequencing::EnsureOrdered);

NodeId nid(uint8_t fill) { return NodeId(kCryptoKindLMK0, BareNodeId(std::vector<uint8_t>(32, fill))); }

InspectResult inspected(std::initializer_list<uint32_t> keys, std::vector<std::optional<ValueSeqNum>> seqs,
                        bool descriptor = true) {
  InspectResult r{subkeys(keys), std::move(seqs), nullptr};
  if (descriptor) r.opt_descriptor = std::make_shared<const SignedValueDescriptor>(record_test::descriptor());
  return r;
}

class RehydrateTest : public LocalStoreFixture {
 protected:
  void go_online(bool online = true) {
    sm().on_routing_domain_ready(RoutingDomainReadyEvent{RoutingDomain::PublicInternet, online, online});
  }
  std::shared_ptr<StorageManager> shared() { return registry_component<StorageManager>(*registry_); }

  FanoutResult fanout(std::size_t nodes) const {
    FanoutResult r;
    r.kind = FanoutResultKind::Consensus;
    for (std::size_t i = 0; i < nodes; ++i)
      r.consensus_nodes.emplace_back(table_,
                                     testing::TableFixture::add_to(*table_, nid(static_cast<uint8_t>(0x10 + i))));
    r.value_nodes = r.consensus_nodes;
    return r;
  }
  // A network result over `keys` with the nodes counted for each.
  OutboundInspectResult network(std::initializer_list<uint32_t> keys, std::vector<std::optional<ValueSeqNum>> seqs,
                                std::vector<std::size_t> nodes, bool descriptor = true) const {
    OutboundInspectResult r{{}, inspected(keys, std::move(seqs), descriptor)};
    for (std::size_t n : nodes) r.subkey_fanout_results.push_back(fanout(n));
    return r;
  }

  // Record n stored with a value of `seq` at each of `keys` (its schema
  // has subkeys 0 to 2).
  void stored_record(uint8_t n, std::initializer_list<uint32_t> keys, ValueSeqNum seq = 7) {
    add_record(n);
    for (uint32_t k : keys) {
      auto written = run(sm().set_local_subkey(full_key(n), k, val(seq)));
      ASSERT_TRUE(written.has_value()) << written.error().to_string();
    }
  }
  void open(uint8_t n) {
    sm().with_inner([&](StorageManagerInner& inner) {
      inner.opened_records.insert_or_assign(okey(n), OpenedRecord{std::nullopt, kOpened, std::nullopt});
    });
  }
  APIResult<void> purge(uint8_t n) {
    return store().with_inner([&](RecordStoreInner<LocalRecordDetail>& inner) -> APIResult<void> {
      auto record = inner.record_index.record_cache.remove(RecordTableKey{okey(n)});
      if (!record) return err(LumerkAPIError::internal("record not stored"));
      return inner.record_index.purge_record_and_subkeys(RecordTableKey{okey(n)}, std::move(*record), true);
    });
  }

  // The scripted network: notes what it was asked, runs `during`, then
  // answers `answer`.
  struct Asked {
    ValueSubkeyRangeSet subkeys;
    SafetySelection safety_selection;
  };
  RehydrationInspect scripted(APIResult<OutboundInspectResult> answer, std::function<void()> during = {}) {
    return [this, answer, during](std::shared_ptr<const StorageManager>, OpaqueRecordKey, ValueSubkeyRangeSet subkeys,
                                  SafetySelection safety) -> Awaitable<APIResult<OutboundInspectResult>> {
      asked_.push_back(Asked{std::move(subkeys), std::move(safety)});
      if (during) during();
      co_return answer;
    };
  }
  APIResult<RehydrationReport> rehydrate(uint8_t n, RehydrationInspect inspect, ValueSubkeyRangeSet keys = {},
                                         uint64_t count = 3) {
    return run(rehydrate_record(shared(), okey(n), std::move(keys), count, {}, std::move(inspect)));
  }
  RehydrationReport report(uint8_t n, ValueSubkeyRangeSet rehydrated, uint64_t count = 3) {
    return RehydrationReport{okey(n), ValueSubkeyRangeSet::full(), count, std::move(rehydrated)};
  }

  std::shared_ptr<RoutingTable> table_ = testing::TableFixture::make_table();
  std::vector<Asked> asked_;
};

TEST_F(RehydrateTest, SelectionAgainstTheNetwork) {
  struct Case {
    std::string name;
    InspectResult local;
    std::optional<OutboundInspectResult> network;
    uint64_t count;
    ValueSubkeyRangeSet selected;
  };
  const Case cases[] = {
      {"network absent", inspected({0}, {7}), network({0}, {std::nullopt}, {0}), 3, subkeys({0})},
      {"network older", inspected({0}, {7}), network({0}, {5}, {3}), 3, subkeys({0})},
      {"network newer", inspected({0}, {7}), network({0}, {9}, {3}), 3, subkeys({})},
      {"network newer on too few nodes", inspected({0}, {7}), network({0}, {9}, {1}), 3, subkeys({})},
      {"equal on too few nodes", inspected({0}, {7}), network({0}, {7}, {2}), 3, subkeys({0})},
      {"equal on enough nodes", inspected({0}, {7}), network({0}, {7}, {3}), 3, subkeys({})},
      {"count 0", inspected({0}, {7}), network({0}, {7}, {0}), 0, subkeys({})},
      {"no local value", inspected({0}, {std::nullopt}), std::nullopt, 3, subkeys({})},
      {"no network result", inspected({0, 2}, {7, 1}), std::nullopt, 3, subkeys({0, 2})},
      {"no fanout result at the position", inspected({0}, {7}), network({0}, {7}, {}), 3, subkeys({})},
      {"positions", inspected({1, 2, 3}, {7, std::nullopt, 4}), network({1, 2, 3}, {7, 9, 3}, {1, 5, 5}), 3,
       subkeys({1, 3})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(select_rehydration_subkeys(c.local, c.network ? &*c.network : nullptr, c.count), c.selected);
  }
}

TEST_F(RehydrateTest, DirectRouteOutcomes) {
  const OutboundInspectResult fresh = network({0, 1, 2}, {std::nullopt, 9, 7}, {0, 4, 4});
  const OutboundInspectResult empty = network({}, {}, {});
  const ValueSubkeyRangeSet all = ValueSubkeyRangeSet::full();
  auto missing = [](uint8_t n) {
    return LumerkAPIError::internal("record was locked for inspect but is now missing: " + okey(n).to_string());
  };
  // Each case has its own record, number n.
  struct Case {
    std::string name;
    uint8_t n;
    std::function<void()> arrange;
    APIResult<OutboundInspectResult> answer;
    APIResult<RehydrationReport> expected;
    std::optional<ValueSubkeyRangeSet> asked;  // what the network was asked for; none: not asked
    std::string line;                          // a debug line the outcome writes
    std::function<void()> during = {};         // while the network is asked
  };
  const Case cases[] = {
      {"in a transaction", 1,
       [this] {
         stored_record(1, {0});
         auto begun = sm().with_inner([](StorageManagerInner& inner) {
           return inner.outbound_transaction_manager.new_transaction(
               {OutboundTransactionRecordParams{full_key(1), signer_of(3), 1, 1, kStored, nullptr}},
               OutboundTransactionKind::Foreground);
         });
         ASSERT_TRUE(begun) << begun.error().to_string();
       },
       fresh, err(LumerkAPIError::try_again("not rehydrating while records is in transaction")), std::nullopt, ""},
      {"neither open nor stored", 2, [] {}, fresh, err(LumerkAPIError::key_not_found(okey(2))), std::nullopt, ""},
      {"open but not stored", 3, [this] { open(3); }, empty, err(missing(3)), subkeys({}), ""},
      {"offline", 4,
       [this] {
         stored_record(4, {0});
         go_online(false);
       },
       fresh, err(LumerkAPIError::try_again("offline, try again later")), std::nullopt, ""},
      // The transactional route: its background transaction's checks
      // refuse the member the local store lacks, before any network work
      // (the first case's foreground transaction dropped, else the gate
      // would defer the run).
      {"a member of a transaction set", 5,
       [this] {
         sm().with_inner([](StorageManagerInner& inner) {
           std::vector<OutboundTransactionHandle> open;
           for (const auto& [handle, state] : inner.outbound_transaction_manager.transactions()) open.push_back(handle);
           for (const OutboundTransactionHandle handle : open)
             inner.outbound_transaction_manager.drop_transaction(handle);
         });
         stored_record(5, {0});
         ASSERT_TRUE(store().set_transaction_membership(okey(5), {okey(5), okey(6)}, signer_of(3)).value());
       },
       fresh, err(LumerkAPIError::generic("background transaction member has no local record: " + okey(6).to_string())),
       std::nullopt, ""},
      {"the network's error", 6, [this] { stored_record(6, {0}); }, err(LumerkAPIError::generic("fanout cancelled")),
       err(LumerkAPIError::generic("fanout cancelled")), subkeys({0}), ""},
      {"held subkeys judged against the network", 7,
       [this] {
         stored_record(7, {0, 1, 2});
       },
       fresh, RehydrationReport{okey(7), all, 3, subkeys({0})}, subkeys({0, 1, 2}),
       "Record rehydrating: record=" + okey(7).to_string() + " local_subkeys=" + subkeys({0, 1, 2}).debug_text() +
           " rehydrated=" + subkeys({0}).debug_text()},
      {"network without subkeys", 8,
       [this] {
         stored_record(8, {0, 2});
       },
       empty, RehydrationReport{okey(8), all, 3, subkeys({0, 2})}, subkeys({0, 2}),
       "Record full rehydrating: record=" + okey(8).to_string() + " subkeys=" + all.debug_text() +
           " rehydrated=" + subkeys({0, 2}).debug_text()},
      {"network without descriptor", 9, [this] { stored_record(9, {1}); }, network({1}, {9}, {5}, false),
       RehydrationReport{okey(9), all, 3, subkeys({1})}, subkeys({1}), ""},
      {"nothing held", 10, [this] { stored_record(10, {}); }, empty, RehydrationReport{okey(10), all, 3, subkeys({})},
       subkeys({}),
       "Record wanted full rehydrating, but no subkey data available: record=" + okey(10).to_string() +
           " subkeys=" + all.debug_text()},
      {"record gone before the answers are recorded", 11, [this] { stored_record(11, {0}); }, fresh, err(missing(11)),
       subkeys({0}), "", [this] { ASSERT_TRUE(purge(11)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    go_online();
    asked_.clear();
    c.arrange();
    const APIResult<RehydrationReport> got = rehydrate(c.n, scripted(c.answer, c.during));
    const OfflineSubkeyWrite* queued = nullptr;
    OfflineSubkeyWriteMap now = queue();
    queued = now.find(okey(c.n));
    if (c.expected) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, *c.expected) << got->debug_text();
      // Exactly the chosen subkeys are queued, under the record's own
      // safety selection.
      if (c.expected->rehydrated.empty()) {
        EXPECT_EQ(queued, nullptr);
      } else {
        ASSERT_NE(queued, nullptr);
        EXPECT_EQ(*queued, (OfflineSubkeyWrite{kStored, c.expected->rehydrated, {}})) << queued->debug_text();
      }
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.expected.error()) << got.error().to_string();
      EXPECT_EQ(queued, nullptr);
    }
    ASSERT_EQ(asked_.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_EQ(asked_[0].subkeys, *c.asked) << asked_[0].subkeys.debug_text();
      EXPECT_EQ(asked_[0].safety_selection, c.n == 3 ? kOpened : kStored);
    }
    if (!c.line.empty()) EXPECT_EQ(lines(log::Level::Debug, c.line).size(), 1u) << c.line;
  }
}

TEST_F(RehydrateTest, AnsweringNodesAreRecordedAndTheOpenedSafetySelectionIsUsed) {
  go_online();
  stored_record(1, {0, 1});
  open(1);
  store().with_record_mut(okey(1), [](LocalRecord& r) { r.detail.nodes.clear(); }).value();
  auto got = rehydrate(1, scripted(network({0, 1}, {7, 7}, {2, 3})), subkeys({0, 1, 2}));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->subkeys, subkeys({0, 1, 2}));
  EXPECT_EQ(got->rehydrated, subkeys({0}));
  EXPECT_EQ(*queue().find(okey(1)), (OfflineSubkeyWrite{kOpened, subkeys({0}), {}}));
  const auto stored = store().with_record_mut(okey(1), [](LocalRecord& r) { return r; }).value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->detail.nodes.size(), 3u);
  EXPECT_EQ(lines(log::Level::Debug, "Checking for record rehydration: " + okey(1).to_string() + " " +
                                         subkeys({0, 1, 2}).debug_text() + " @ consensus 3")
                .size(),
            1u);
}

TEST_F(RehydrateTest, RecordGoneDuringTheRequiredSubkeysStillSucceeds) {
  const auto got = rehydrate_required_subkeys(sm(), okey(9), subkeys({0, 1}), 3, kStored, inspected({0, 1}, {7, 7}),
                                              network({0, 1}, {5, 7}, {3, 3}));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->rehydrated, subkeys({0}));
  EXPECT_EQ(*queue().find(okey(9)), (OfflineSubkeyWrite{kStored, subkeys({0}), {}}));
  EXPECT_EQ(lines(log::Level::Debug, "record was rehydrated but was deleted locally: " + okey(9).to_string()).size(),
            1u);
}

TEST_F(RehydrateTest, QueuedSubkeysJoinAnEntryThatKeepsItsSafetySelectionAndMovesLast) {
  set_queue({{okey(1), OfflineSubkeyWrite{kOpened, subkeys({0}), {}}},
             {okey(2), OfflineSubkeyWrite{kStored, subkeys({2}), {}}}});
  const RehydrationReport got =
      rehydrate_all_subkeys(sm(), okey(1), ValueSubkeyRangeSet::full(), 3, kStored, inspected({3, 1}, {4, 4}));
  EXPECT_EQ(got.rehydrated, subkeys({1, 3}));
  OfflineSubkeyWriteMap want;
  want.insert_or_assign(okey(2), OfflineSubkeyWrite{kStored, subkeys({2}), {}});
  want.insert_or_assign(okey(1), OfflineSubkeyWrite{kOpened, subkeys({0, 1, 3}), {}});
  EXPECT_EQ(queue(), want) << queue().debug_text();
}

TEST_F(RehydrateTest, NotStartedIsNotInitialized) {
  auto idle = std::make_shared<StorageManager>(*registry_);
  auto got = run(rehydrate_record(idle, okey(1), {}, 3, {}, scripted(network({}, {}, {}))));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), LumerkAPIError::not_initialized());
  EXPECT_TRUE(asked_.empty());
}

// A rehydration holds the record's peek while the network is asked; a
// Close of the record queues behind it. The rehydration must finish (it
// takes no further lock of the record in that table) and then the close
// runs.
TEST_F(RehydrateTest, CloseQueuedBehindARunningRehydrationRunsAfterIt) {
  go_online();
  stored_record(1, {0});
  open(1);
  std::optional<MustJoinHandle<APIResult<void>>> closing;
  RehydrationInspect inspect = [&](std::shared_ptr<const StorageManager>, OpaqueRecordKey, ValueSubkeyRangeSet,
                                   SafetySelection) -> Awaitable<APIResult<OutboundInspectResult>> {
    closing.emplace(spawn("close", sm().close_record(full_key(1))));
    co_await lumerk::sleep(50);
    EXPECT_FALSE(closing->is_finished());
    co_return network({0}, {7}, {1});
  };
  auto both = [&]() -> Awaitable<bool> {
    auto rehydrating = rehydrate_record(shared(), okey(1), {}, 3, {}, inspect);
    APIResult<RehydrationReport> got = co_await std::move(rehydrating);
    EXPECT_TRUE(got) << got.error().to_string();
    auto closed = co_await closing->join();
    EXPECT_TRUE(closed) << closed.error().to_string();
    co_return true;
  };
  auto finished = run(timeout(10'000, both()));
  ASSERT_TRUE(finished) << "the rehydration or the close hung";
  EXPECT_TRUE(sm().with_inner([](const StorageManagerInner& inner) { return inner.opened_records.empty(); }));
  EXPECT_EQ(queue().find(okey(1))->subkeys, subkeys({0}));
}

}  // namespace
}  // namespace lumerk::rehydrate_test
