// Rehydration on the cores of the DHT scenario, driven by the storage
// managers' own ticks: a record whose subkeys sit on two nodes only is
// opened by B; its rehydration queues exactly the subkeys the network
// holds too thinly, never one the network holds in a newer version, and
// the offline writes then put each on enough nodes. The hostile core's
// lying sequence numbers change nothing an honest node stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/storage_manager/tests/storage_manager_scenario_suite.h"

namespace lumerk::sim::rehydration_sim_test {
namespace {

using testing::DhtScenario;
using testing::DhtScenarioOptions;
using testing::DhtTestRecord;
using testing::SimCore;
using namespace std::chrono_literals;

constexpr std::size_t kCores = 12;
constexpr std::size_t kHostile = kCores - 1;
constexpr uint32_t kSubkeys = 5;
constexpr uint32_t kNewerOnNetwork = 4;

RecordKey with_key(const OpaqueRecordKey& key) {
  return RecordKey(key.kind(), BareRecordKey{key.value(), std::nullopt});
}

class RehydrationOnSim : public testing::StorageManagerScenarioSuite<RehydrationOnSim> {
 public:
  static DhtScenarioOptions scenario_options() {
    DhtScenarioOptions options;
    options.cores = kCores;
    options.hostile = true;
    options.seed = 142;
    return options;
  }

 protected:
  // The honest cores other than A and B, closest to the key first.
  std::vector<std::size_t> closest(const OpaqueRecordKey& key) {
    std::vector<std::size_t> out;
    for (std::size_t i = 2; i < kHostile; ++i) out.push_back(i);
    std::sort(out.begin(), out.end(), [&](std::size_t x, std::size_t y) {
      return hash_coordinate_distance(s().core(x).node_id().bytes(), key.bytes()) <
             hash_coordinate_distance(s().core(y).node_id().bytes(), key.bytes());
    });
    return out;
  }
  std::optional<RehydrationRequest> request(const SimCore& core, const OpaqueRecordKey& key) {
    return sm(core)->with_inner([&](const StorageManagerInner& inner) -> std::optional<RehydrationRequest> {
      auto it = inner.rehydration_requests.find(key);
      if (it == inner.rehydration_requests.end()) return std::nullopt;
      return it->second;
    });
  }
  std::optional<ValueSubkeyRangeSet> queued(const SimCore& core, const OpaqueRecordKey& key) {
    return sm(core)->with_inner([&](const StorageManagerInner& inner) -> std::optional<ValueSubkeyRangeSet> {
      const OfflineSubkeyWrite* entry = inner.offline_subkey_writes.find(key);
      if (!entry) return std::nullopt;
      return entry->subkeys.union_with(entry->subkeys_in_flight);
    });
  }
};

TEST_F(RehydrationOnSim, ThinlyHeldSubkeysAreWrittenOutAgain) {
  SimCore& owner = b();
  // A record whose key has the hostile core among the three closest to it,
  // so that its inspection asks the liar in its first round.
  std::optional<DhtTestRecord> made;
  for (int attempt = 0; attempt < 64 && !made; ++attempt) {
    made = s().make_record(owner, kSubkeys);
    std::size_t nearer = 0;
    for (std::size_t i = 0; i < kCores; ++i)
      nearer += i != 1 && i != kHostile &&
                hash_coordinate_distance(s().core(i).node_id().bytes(), made->key.bytes()) <
                    hash_coordinate_distance(s().core(kHostile).node_id().bytes(), made->key.bytes());
    if (nearer >= 3) made.reset();
  }
  ASSERT_TRUE(made) << "no key near the hostile core";
  const DhtTestRecord record = *made;
  // B holds every subkey at 7; the two honest cores closest to the key
  // hold subkeys 0-3 at 7 as well and subkey 4 at 9.
  std::vector<std::pair<uint32_t, SignedValueData>> mine, theirs;
  for (uint32_t k = 0; k < kSubkeys; ++k) {
    mine.emplace_back(k, s().make_value(owner, record, k, 7, {'r', static_cast<uint8_t>('0' + k)}));
    theirs.push_back(k == kNewerOnNetwork ? std::pair{k, s().make_value(owner, record, k, 9, {'n'})} : mine.back());
  }
  ASSERT_TRUE(s().store_record(owner, record, mine, false));
  const std::vector<std::size_t> near = closest(record.key);
  for (std::size_t i : {near[0], near[1]}) ASSERT_TRUE(s().store_record(s().core(i), record, theirs));
  std::vector<SeqList> before(kCores);
  for (std::size_t i = 0; i < kCores; ++i)
    if (i != 1 && i != kHostile) before[i] = testing::stored_seqs(s().core(i), record);

  // The hostile core answers every inspection with made-up numbers: older
  // ones for the thin subkeys, a far newer one for subkey 4.
  std::atomic<int> lies{0};
  s().hostile_front().set_script([&](const RPCMessage& msg) -> std::optional<RPCAnswer> {
    const auto* q = std::get_if<RPCOperationInspectValueQ>(&msg.operation.kind().as_question()->detail().value);
    if (!q) return std::nullopt;
    ++lies;
    std::optional<SignedValueDescriptor> descriptor;
    if (q->fields().want_descriptor) descriptor = record.descriptor;
    return RPCAnswer(RPCAnswerDetail{*RPCOperationInspectValueA::create(true, {1, 1, 1, 1, 99}, {}, descriptor)});
  });

  auto opened = s().cores().run(sm(owner)->open_record(with_key(record.key), std::nullopt, SafetySelection::unsafe()));
  ASSERT_TRUE(opened) << opened.error().to_string();
  const uint32_t set_count = internal_config().network.dht.set_value_count;
  EXPECT_EQ(request(owner, record.key), (RehydrationRequest{ValueSubkeyRangeSet::full(), set_count}));
  ASSERT_TRUE(sm(owner)->foreground_is_idle());

  // The storage manager's tick takes the request within about a second,
  // and its rehydration queues the thin subkeys only once its inspection
  // has ended (it waits for more nodes than hold the record, up to the
  // set's time-out). A queued subkey stays in the entry until its write
  // has been answered, so the first look shows the whole selection.
  const Timestamp opened_at = raw_timestamp();
  std::optional<Timestamp> taken_at;
  std::optional<ValueSubkeyRangeSet> first_queued;
  const uint32_t limit_ms = internal_config().network.dht.set_value_timeout_ms + 5'000;
  for (uint32_t waited = 0; waited < limit_ms && !first_queued; waited += 20) {
    s().cores().run_for(20);
    if (!taken_at && !request(owner, record.key)) taken_at = raw_timestamp();
    first_queued = queued(owner, record.key);
  }
  ASSERT_TRUE(taken_at) << "the request was never taken";
  EXPECT_LE(*taken_at - opened_at, 1'200'000u);
  ASSERT_TRUE(first_queued) << "nothing was queued";
  EXPECT_EQ(*first_queued, testing::range(0, 3)) << first_queued->debug_text();

  // The offline writes put each thin subkey on enough nodes.
  bool done = false;
  for (int second = 0; second < 30 && !done; ++second) {
    s().cores().run_for(1'000);
    done = s().cores().run(sm(owner)->flush_record(with_key(record.key), 0ns)).value();
  }
  s().hostile_front().set_script({});
  EXPECT_TRUE(done);
  EXPECT_GE(lies.load(), 1);

  for (uint32_t k = 0; k < kSubkeys; ++k) {
    SCOPED_TRACE("subkey " + std::to_string(k));
    std::size_t holders = 0;
    for (std::size_t i = 0; i < kCores; ++i) {
      if (i == 1 || i == kHostile) continue;
      const SeqList seqs = testing::stored_seqs(s().core(i), record);
      if (seqs.size() <= k) continue;
      // Nobody took the liar's numbers, and subkey 4 stays as the network
      // held it.
      EXPECT_NE(seqs[k], std::optional<ValueSeqNum>(99));
      EXPECT_NE(seqs[k], std::optional<ValueSeqNum>(1));
      if (k == kNewerOnNetwork) {
        const std::optional<ValueSeqNum> was = before[i].size() > k ? before[i][k] : std::nullopt;
        EXPECT_EQ(seqs[k], was) << "core " << i;
      } else if (seqs[k] == std::optional<ValueSeqNum>(7)) {
        ++holders;
      }
    }
    if (k != kNewerOnNetwork) EXPECT_GE(holders, set_count);
  }
  // B still holds its own values.
  const std::optional<LocalRecord> held = local(owner, record.key);
  ASSERT_TRUE(held);
  for (uint32_t k = 0; k < kSubkeys; ++k) EXPECT_EQ(held->subkey_seqs[k], 7u);
}

}  // namespace
}  // namespace lumerk::sim::rehydration_sim_test
