// The value changes of outbound watches inside a real storage manager (its
// record lock table, its `inner` state, the real crypto component for the
// values' decryption): the check of a ValueChanged statement against the
// per-node watches, the report of a notified change, and the report of a
// change an inspection found, with the forced-reconcile test on a manual
// clock.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/lumerk_config/update.h"
#include "lumerk_core/routing_table/routing_domains/tests/component_slot.h"
#include "lumerk_core/storage_manager/outbound_watch_manager/tests/unstarted_storage_fixture.h"
#include "lumerk_core/storage_manager/outbound_watch_manager/tests/watch_driver.h"
#include "lumerk_core/storage_manager/record_encryption.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/testing/manual_clock.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::outbound_watch_value_changed_test {
namespace {

namespace e = outbound_watch_edit;

constexpr Timestamp kSec = 1'000'000;

template <class T>
T typed(uint8_t fill, std::size_t size = 32) {
  return T(kCryptoKindLMK0, typename T::bare_type(std::vector<uint8_t>(size, fill)));
}
RecordKey record_key(uint8_t fill, bool with_encryption = true) {
  std::optional<BareSharedSecret> encryption;
  if (with_encryption) encryption = BareSharedSecret(std::vector<uint8_t>(32, 0xee));
  return RecordKey(kCryptoKindLMK0, BareRecordKey{BareOpaqueRecordKey(std::vector<uint8_t>(32, fill)), encryption});
}
OpaqueRecordKey opaque(const RecordKey& k) { return OpaqueRecordKey(k.kind(), k.value().key); }
ValueSubkeyRangeSet subkey_set(std::vector<std::pair<uint32_t, uint32_t>> ranges) {
  ValueSubkeyRangeSet s;
  for (auto [first, last] : ranges) s.insert(first, last);
  return s;
}

// An earlier report's entry for `subkey`.
e::CountAndReport earlier_report(uint32_t remaining, uint32_t subkey, ValueSeqNum seq) {
  return e::CountAndReport{remaining, std::pair<uint32_t, std::optional<ValueSeqNum>>{subkey, seq}};
}

OutboundWatchParameters params(uint32_t count = 5) {
  return OutboundWatchParameters{0, count, subkey_set({{0, 7}}), std::nullopt, SafetySelection::unsafe()};
}
OutboundWatchPerNodeState per_node(uint64_t watch_id, uint32_t count) {
  return OutboundWatchPerNodeState{watch_id, SafetySelection::unsafe(), std::nullopt, 0, count, std::nullopt};
}

// A storage manager (not started: nothing here needs its stores) with the
// crypto component, whose update callback records value changes.
class ValueChangedTest : public testing::UnstartedStorageManagerTest {
 protected:
  // The record open, wanting `desired`, with a state listing `nodes`
  // (per-node states kept), then `edits` applied to the state.
  void watch(const RecordKey& key, std::vector<std::pair<PerNodeKey, OutboundWatchPerNodeState>> nodes = {},
             std::vector<OutboundWatchChange> edits = {}, OutboundWatchParameters desired = params()) {
    open(key);
    ASSERT_TRUE(testing::drive_desired_watch(sm(), key, desired));
    ASSERT_TRUE(testing::drive_accepted_nodes(sm(), key, std::move(nodes)));
    edit(key, std::move(edits));
  }
  void open(const RecordKey& key) {
    sm().with_inner([&](StorageManagerInner& inner) {
      inner.opened_records.insert_or_assign(opaque(key), OpenedRecord{std::nullopt, SafetySelection::unsafe(), {}});
    });
  }
  void edit(const RecordKey& key, std::vector<OutboundWatchChange> edits) {
    sm().with_inner([&](StorageManagerInner& inner) {
      OutboundWatchManager& m = inner.outbound_watch_manager;
      for (const OutboundWatchChange& c : edits) m.watch(opaque(key))->state->edit(m.per_node_states, c);
    });
  }
  // A signed value of `plain` as the record stores it: encrypted under the
  // record's key (the signature is not looked at here).
  std::shared_ptr<const SignedValueData> stored(const RecordKey& key, const ValueData& plain) {
    auto encrypted = rt.block_on(encrypt_value_data(registry.component_directory(), key, plain));
    EXPECT_TRUE(encrypted) << encrypted.error().to_string();
    return std::make_shared<const SignedValueData>(SignedValueData{*encrypted, typed<Signature>(0x05, 64)});
  }

  const PublicKey writer = typed<PublicKey>(0x07);
};

// --- the statement's check --------------------------------------------------

TEST_F(ValueChangedTest, OnlyTheListedNodeUnderItsLiveWatchIdPasses) {
  testing::ScopedManualClock clock;
  const RecordKey watched = record_key(0x21);
  const RecordKey stateless = record_key(0x22);
  const RecordKey unwatched = record_key(0x23);
  const NodeId listed = typed<NodeId>(0x31);
  const NodeId dropped = typed<NodeId>(0x32);  // answered, no longer listed
  const NodeId stranger = typed<NodeId>(0x33);
  const PerNodeKey listed_key{watched, listed};
  const PerNodeKey dropped_key{watched, dropped};

  enum class Setup { Normal, ListedWithoutState };
  struct Case {
    std::string_view name;
    RecordKey record;
    NodeId node;
    uint64_t watch_id;
    uint32_t count;
    bool passes;
    std::optional<uint32_t> per_node_count;  // the sender's per-node count after
    Setup setup = Setup::Normal;
  };
  const Case cases[] = {
      {"equal count: a repeat", watched, listed, 11, 5, true, 5},
      {"lower count", watched, listed, 11, 3, true, 3},
      {"0 against 5", watched, listed, 11, 0, true, 0},
      {"6 against 5: the per-node watch ends", watched, listed, 11, 6, false, 0},
      {"an older watch id", watched, listed, 10, 4, false, 5},
      {"a node no longer listed", watched, dropped, 12, 4, false, 5},
      {"a node that never held it", watched, stranger, 11, 4, false, std::nullopt},
      {"a watch without state", stateless, listed, 11, 4, false, std::nullopt},
      {"no watch", unwatched, listed, 11, 4, false, std::nullopt},
      {"listed without a per-node state", watched, listed, 11, 4, false, std::nullopt, Setup::ListedWithoutState},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_watches();
    // The dropped node held the watch too, until a renew left it out.
    watch(watched, {{listed_key, per_node(11, 5)}, {dropped_key, per_node(12, 5)}}, {e::DropNodes{{dropped_key}}});
    open(stateless);
    ASSERT_TRUE(testing::drive_desired_watch(sm(), stateless, params()));
    if (c.setup == Setup::ListedWithoutState)
      sm().with_inner(
          [&](StorageManagerInner& inner) { inner.outbound_watch_manager.per_node_states.erase(listed_key); });
    const OutboundWatchManager before = manager();
    capture->clear();
    clock->advance_us(kSec);
    const Timestamp now = monotonic_timestamp();

    const bool passed = sm().with_inner([&](StorageManagerInner& inner) {
      return inner.outbound_watch_manager.update_per_node_state(c.record, c.count, c.node, c.watch_id);
    });
    EXPECT_EQ(passed, c.passes);
    const OutboundWatchManager after = manager();
    auto it = after.per_node_states.find(PerNodeKey{c.record, c.node});
    EXPECT_EQ(it == after.per_node_states.end() ? std::nullopt : std::optional(it->second.count), c.per_node_count);
    if (c.passes) {
      EXPECT_EQ(after.watch(opaque(watched))->state->last_value_changed_ts(), now);
    } else if (c.per_node_count != 0u) {
      // Ignored: nothing changed at all.
      EXPECT_EQ(after, before);
    } else {
      EXPECT_EQ(after.watch(opaque(watched))->state->last_value_changed_ts(), std::nullopt);
    }
    const bool silent = c.record != watched || c.node != listed;
    if (silent) EXPECT_TRUE(messages(log::Level::Debug).empty());
    EXPECT_EQ(messages(log::Level::Warn).size(), c.setup == Setup::ListedWithoutState ? 1u : 0u);
  }
}

// --- the report of a notified change ----------------------------------------

TEST_F(ValueChangedTest, AReportCountsDownRecordsTheSequenceAndHandsOnTheValue) {
  const RecordKey key = record_key(0x41);
  const ValueData plain{7, {1, 2, 3}, writer};
  const std::shared_ptr<const SignedValueData> value = stored(key, plain);
  const ValueSubkeyRangeSet subkeys = subkey_set({{2, 2}, {5, 6}});

  struct Case {
    std::string_view name;
    std::optional<uint32_t> remaining;  // none: no watch
    bool with_value;
    uint32_t reported_count;
  };
  const Case cases[] = {
      {"no value", 3, false, 2},
      {"a value", 3, true, 2},
      {"remaining 0 stays 0", 0, true, 0},
      {"remaining 1", 1, false, 0},
      {"the watch gone", std::nullopt, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sm().with_inner([](StorageManagerInner& inner) { inner.outbound_watch_manager.outbound_watches.clear(); });
    if (c.remaining) watch(key, {}, {e::CountOnly{*c.remaining}, earlier_report(*c.remaining, 5, 4)});

    auto reported = rt.block_on(sm().report_value_change(lock(key), key, subkeys, c.with_value ? value : nullptr));
    ASSERT_TRUE(reported) << reported.error().to_string();
    EXPECT_TRUE(unlocked(key));
    const std::vector<ValueChangeReport> sent = updates->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].key, key);
    EXPECT_EQ(sent[0].subkeys, subkeys);
    EXPECT_EQ(sent[0].count, c.reported_count);
    EXPECT_EQ(sent[0].value, c.with_value ? std::optional(plain) : std::nullopt);
    if (!c.remaining) {
      EXPECT_FALSE(state(key));
      continue;
    }
    EXPECT_EQ(state(key)->remaining_count(), c.reported_count);
    // The first reported subkey keeps the value's number; without a value
    // the map stays as it was.
    std::map<uint32_t, std::optional<ValueSeqNum>> seqs{{5, 4}};
    if (c.with_value) seqs[2] = 7;
    EXPECT_EQ(state(key)->last_reported_subkey_seqs(), seqs);
  }
}

TEST_F(ValueChangedTest, AValueThatDoesNotDecryptIsCountedButNotHandedOn) {
  const RecordKey key = record_key(0x42);
  const RecordKey without_key = record_key(0x42, false);
  watch(key, {}, {e::CountOnly{3}});
  // Encrypted under the record's key, reported under the key without it.
  auto reported = rt.block_on(
      sm().report_value_change(lock(key), without_key, ValueSubkeyRangeSet::single(4), stored(key, {9, {1}, writer})));
  ASSERT_FALSE(reported);
  EXPECT_EQ(reported.error(), LumerkAPIError::generic("cannot decrypt value data: missing encryption key"));
  EXPECT_TRUE(unlocked(key));
  EXPECT_TRUE(updates->take().empty());
  EXPECT_EQ(state(key)->remaining_count(), 2u);
  EXPECT_EQ(state(key)->last_reported_subkey_seqs(), (std::map<uint32_t, std::optional<ValueSeqNum>>{{4, 9}}));
}

// --- the report of an inspected change --------------------------------------

TEST_F(ValueChangedTest, AnInspectedChangeIsCountedAndReportedWithEverySubkey) {
  const RecordKey key = record_key(0x51);
  const ValueData value{8, {4, 5}, writer};
  // The changed subkeys above the fetched one travel too.
  const ValueSubkeyRangeSet subkeys = subkey_set({{1, 1}, {3, 4}});
  struct Case {
    std::string_view name;
    uint32_t remaining;
    bool record_seq;
    uint32_t count;
    std::map<uint32_t, std::optional<ValueSeqNum>> seqs;
  };
  const Case cases[] = {
      {"remaining 0 stays 0, flag clear", 0, false, 0, {{1, 4}}},
      {"remaining 1, the entry replaced", 1, true, 0, {{1, 8}}},
      {"remaining 5", 5, true, 4, {{1, 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sm().with_inner([](StorageManagerInner& inner) { inner.outbound_watch_manager.outbound_watches.clear(); });
    watch(key, {}, {e::CountOnly{c.remaining}, earlier_report(c.remaining, 1, 4)});
    rt.block_on(sm().change_inspect_report(value, key, opaque(key), subkeys, 1, c.record_seq));
    EXPECT_TRUE(unlocked(key));
    const std::vector<ValueChangeReport> sent = updates->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].key, key);
    EXPECT_EQ(sent[0].subkeys, subkeys);
    EXPECT_EQ(sent[0].count, c.count);
    EXPECT_EQ(sent[0].value, value);
    EXPECT_EQ(state(key)->remaining_count(), c.count);
    EXPECT_EQ(state(key)->last_reported_subkey_seqs(), c.seqs);
  }
}

TEST_F(ValueChangedTest, AChangeOnlyAnInspectionFoundForcesAReconcileAfterThirtySecondsOfSilence) {
  testing::ScopedManualClock clock;
  const RecordKey key = record_key(0x52);
  // Times relative to the state's establishment; a change stamp is taken
  // by a node's report at that time.
  struct Case {
    std::string_view name;
    std::optional<int64_t> changed_at;
    std::optional<int64_t> fallback_at;
    int64_t now;
    bool forced;
  };
  const Case cases[] = {
      {"a change at the base", 0, std::nullopt, 30 * kSec, false},
      {"silent, exactly 30 s", std::nullopt, std::nullopt, 30 * kSec, true},
      {"silent, 1 us short", std::nullopt, std::nullopt, 30 * kSec - 1, false},
      {"a later fallback moves the base", std::nullopt, 10 * kSec, 30 * kSec, false},
      {"30 s past the later fallback", std::nullopt, 10 * kSec, 40 * kSec, true},
      {"an earlier fallback leaves the base", std::nullopt, -10 * kSec, 30 * kSec, true},
      {"a change before the fallback", 5 * kSec, 10 * kSec, 40 * kSec, true},
      {"a change after the fallback", 15 * kSec, 10 * kSec, 40 * kSec, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sm().with_inner([](StorageManagerInner& inner) { inner.outbound_watch_manager.outbound_watches.clear(); });
    watch(key);
    const Timestamp established = state(key)->watch_established_ts();
    int64_t at = 0;
    if (c.changed_at) {
      clock->advance_us(static_cast<uint64_t>(*c.changed_at));
      at = *c.changed_at;
      edit(key, {e::ValueChanged{}});
    }
    auto since = [&](int64_t offset) { return static_cast<Timestamp>(static_cast<int64_t>(established) + offset); };
    if (c.fallback_at) edit(key, {e::FallbackInspection{since(*c.fallback_at)}});
    clock->advance_us(static_cast<uint64_t>(c.now - at));
    ASSERT_EQ(monotonic_timestamp(), since(c.now));

    rt.block_on(
        sm().change_inspect_report({1, {}, writer}, key, opaque(key), ValueSubkeyRangeSet::single(0), 0, false));
    EXPECT_EQ(state(key)->needs_forced_reconcile(), c.forced);
    EXPECT_EQ(updates->take().size(), 1u);
  }
}

// An inspection that began before the watch's subkeys changed, or before
// a node's notification of the same value came, reports nothing of it.
TEST_F(ValueChangedTest, AnInspectedChangeOfAnUnwatchedOrReportedSubkeyIsDroppedAndUnwatchedOnesLeftOut) {
  const RecordKey key = record_key(0x56);
  const ValueData value{8, {4, 5}, writer};
  struct Case {
    std::string_view name;
    uint32_t subkey;
    ValueSubkeyRangeSet subkeys;
    std::optional<ValueSeqNum> reported_before;
    std::optional<std::string> skipped;  // the line's middle part
    ValueSubkeyRangeSet sent;
  };
  const Case cases[] = {
      {"a subkey not watched now", 9, subkey_set({{9, 10}}), std::nullopt, "subkey 9 is not watched: ", {}},
      {"reported by a notification", 1, subkey_set({{1, 1}}), 8, "subkey 1 was reported: ", {}},
      {"a newer one than reported; the unwatched subkeys left out", 1, subkey_set({{1, 1}, {6, 9}}), 7, std::nullopt,
       subkey_set({{1, 1}, {6, 7}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sm().with_inner([](StorageManagerInner& inner) { inner.outbound_watch_manager.outbound_watches.clear(); });
    std::vector<OutboundWatchChange> edits{e::CountOnly{5}};
    if (c.reported_before) edits.push_back(earlier_report(5, c.subkey, *c.reported_before));
    watch(key, {}, std::move(edits));
    const OutboundWatchManager before = manager();
    capture->clear();
    rt.block_on(sm().change_inspect_report(value, key, opaque(key), c.subkeys, c.subkey, true));
    EXPECT_TRUE(unlocked(key));
    const std::vector<ValueChangeReport> sent = updates->take();
    if (c.skipped) {
      EXPECT_EQ(messages(log::Level::Debug),
                std::vector<std::string>{"change inspect report skipped: " + *c.skipped + opaque(key).to_string()});
      EXPECT_EQ(manager(), before);
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].subkeys, c.sent);
    EXPECT_EQ(state(key)->remaining_count(), 4u);
  }
  // No longer wanted at all (the state waits for its cancel): nothing.
  ASSERT_TRUE(testing::drive_desired_watch(sm(), key, std::nullopt));
  ASSERT_TRUE(state(key));
  rt.block_on(sm().change_inspect_report(ValueData{9, {1}, writer}, key, opaque(key), subkey_set({{1, 1}}), 1, true));
  EXPECT_TRUE(updates->take().empty());
  EXPECT_TRUE(unlocked(key));
}

TEST_F(ValueChangedTest, AnInspectedChangeOfAGoneOrStatelessWatchIsDropped) {
  const RecordKey gone = record_key(0x53);
  const RecordKey stateless = record_key(0x54);
  open(stateless);
  ASSERT_TRUE(testing::drive_desired_watch(sm(), stateless, params()));
  const std::pair<RecordKey, std::string> cases[] = {
      {gone, "change inspect report skipped: no outbound watch for "},
      {stateless, "change inspect report skipped: no outbound watch state for "}};
  for (const auto& [key, line] : cases) {
    const OutboundWatchManager before = manager();
    capture->clear();
    rt.block_on(sm().change_inspect_report({1, {}, writer}, key, opaque(key), ValueSubkeyRangeSet::single(0), 0, true));
    EXPECT_EQ(messages(log::Level::Debug), std::vector<std::string>{line + opaque(key).to_string()});
    EXPECT_EQ(manager(), before);
    EXPECT_TRUE(updates->take().empty());
    EXPECT_TRUE(unlocked(key));
  }
}

TEST_F(ValueChangedTest, AnInspectedChangeWaitsForTheRunningWatchOperation) {
  using namespace boost::asio::experimental::awaitable_operators;
  const RecordKey key = record_key(0x55);
  watch(key, {}, {e::CountOnly{3}});
  // A watch operation of the record holds its lock; the report waits for
  // it and sees the state only once it is released.
  std::optional<StorageManagerRecordLock> operation = lock(key);
  std::optional<uint32_t> seen_while_held;
  auto release_later = [&]() -> Awaitable<void> {
    for (int i = 0; i < 20; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    seen_while_held = state(key)->remaining_count();
    operation.reset();
  };
  auto both = [&]() -> Awaitable<void> {
    auto reporting = sm().change_inspect_report(ValueData{1, {}, writer}, key, opaque(key),
                                                ValueSubkeyRangeSet::single(0), 0, false);
    auto releasing = release_later();
    co_await (std::move(reporting) && std::move(releasing));
  };
  ASSERT_TRUE(rt.block_on(timeout(5000, both())));
  EXPECT_EQ(seen_while_held, 3u);
  EXPECT_EQ(state(key)->remaining_count(), 2u);
  EXPECT_EQ(updates->take().size(), 1u);
}

}  // namespace
}  // namespace lumerk::outbound_watch_value_changed_test
