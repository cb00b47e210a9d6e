// The set of one subkey on twelve cores of the DHT scenario over lossy,
// slow links: consensus takes the subkey out of the offline queue, a newer
// value held by the nearest core comes back decrypted and stored, a set
// given up during its fanout lets the next set of the subkey run, an
// unchanged value written twice leaves one blob everywhere, and a core cut
// off from every other queues the value or refuses it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/dht_test_support.h"
#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/storage_manager/local_record_store_interface/local_record_store_interface.h"
#include "lumerk_core/storage_manager/record_encryption.h"
#include "lumerk_tools/race.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::sim::set_value_sim_test {
namespace {

using namespace testing;
using Bytes = std::vector<uint8_t>;
using SetResult = APIResult<std::optional<ValueData>>;

class SetValueOnSim : public DhtScenarioSuite<SetValueOnSim> {
 public:
  static DhtScenarioOptions scenario_options() {
    DhtScenarioOptions options;
    options.cores = 12;
    options.link.latency = std::chrono::milliseconds(10);
    options.link.jitter = std::chrono::milliseconds(50);
    options.link.loss = 0.02;
    return options;
  }
  // The readiness the routing domain reports after the start would take A
  // offline again after a test set it online.
  static void after_start(DhtScenario& s) { ASSERT_TRUE(await_public_inbound_readiness(s)); }

 protected:
  SimCore& a() { return s().core(0); }
  std::shared_ptr<StorageManager> sm() { return registry_component<StorageManager>(a().context()); }
  static OpaqueRecordKey opaque(const RecordKey& key) { return OpaqueRecordKey(key.kind(), key.value().key); }

  DHTRecordDescriptor create(uint16_t subkeys = 2) {
    const DHTSchema schema(*DHTSchemaDFLT::create(subkeys));
    auto created =
        s().cores().run(sm()->create_record(kCryptoKindLMK0, schema, std::nullopt, SafetySelection::unsafe()));
    EXPECT_TRUE(created.has_value()) << created.error().to_string();
    return *created;
  }
  SetResult set(const DHTRecordDescriptor& record, uint32_t subkey, Bytes data,
                std::optional<SetDHTValueOptions> options = std::nullopt) {
    return s().cores().run(sm()->set_value(record.key(), subkey, std::move(data), std::move(options)));
  }
  std::optional<SignedValueData> local(const DHTRecordDescriptor& record, uint32_t subkey) {
    auto got = s().cores().run(sm()->get_local_subkey(opaque(record.key()), subkey, false));
    if (!got || !got->opt_value) return std::nullopt;
    return **got->opt_value;
  }
  std::optional<SignedValueData> held(std::size_t i, const DHTRecordDescriptor& record, uint32_t subkey) {
    std::optional<RemoteRecordStore> store =
        registry_component<StorageManager>(s().core(i).context())->remote_record_store();
    if (!store) return std::nullopt;
    auto got = s().cores().run(store->get_subkey(opaque(record.key()), subkey, false));
    if (!got || !got->opt_value) return std::nullopt;
    return **got->opt_value;
  }
  // Whether the subkey waits in the offline write queue for the offline
  // write task.
  bool pending(const DHTRecordDescriptor& record, uint32_t subkey) {
    return sm()->with_inner([&](StorageManagerInner& inner) {
      const OfflineSubkeyWrite* entry = inner.offline_subkey_writes.find(opaque(record.key()));
      return entry != nullptr && entry->subkeys.contains(subkey);
    });
  }
  // Whether the subkey is in the offline write queue at all: pending, or
  // taken by the task's tick (it comes back when the write fails).
  bool queued(const DHTRecordDescriptor& record, uint32_t subkey) {
    return sm()->with_inner([&](StorageManagerInner& inner) {
      const OfflineSubkeyWrite* entry = inner.offline_subkey_writes.find(opaque(record.key()));
      return entry != nullptr && (entry->subkeys.contains(subkey) || entry->subkeys_in_flight.contains(subkey));
    });
  }
  // The other cores, nearest to the record first.
  std::vector<std::size_t> nearest(const DHTRecordDescriptor& record) {
    std::vector<std::size_t> out;
    for (std::size_t i = 1; i < s().cores().size(); ++i) out.push_back(i);
    const OpaqueRecordKey key = opaque(record.key());
    std::sort(out.begin(), out.end(), [&](std::size_t x, std::size_t y) {
      return hash_coordinate_distance(s().core(x).node_id().bytes(), key.bytes()) <
             hash_coordinate_distance(s().core(y).node_id().bytes(), key.bytes());
    });
    return out;
  }
  // Every link between A and the others in both directions set to `link`
  // (the previous ones saved), or the saved ones put back.
  void set_a_links(const LinkParams& link) {
    for (std::size_t i = 1; i < s().cores().size(); ++i) {
      saved_.push_back({i,
                        {s().cores().net().link(a().host(), s().core(i).host()),
                         s().cores().net().link(s().core(i).host(), a().host())}});
      s().cores().net().set_link(a().host(), s().core(i).host(), link);
      s().cores().net().set_link(s().core(i).host(), a().host(), link);
    }
  }
  void restore_links() {
    for (const auto& [i, links] : saved_) {
      s().cores().net().set_link(a().host(), s().core(i).host(), links.first);
      s().cores().net().set_link(s().core(i).host(), a().host(), links.second);
    }
    saved_.clear();
  }
  // The cores are attached, but the storage manager hears of it only from
  // the routing domain's readiness.
  void SetUp() override {
    sm()->on_routing_domain_ready(RoutingDomainReadyEvent{RoutingDomain::PublicInternet, true, true});
  }
  void TearDown() override { restore_links(); }

  std::vector<std::pair<std::size_t, std::pair<LinkParams, LinkParams>>> saved_;
};

TEST_F(SetValueOnSim, ConsensusStandsAndTheSubkeyLeavesTheQueue) {
  ASSERT_TRUE(sm()->is_online());
  const DHTRecordDescriptor record = create();
  sm()->add_offline_subkey_write(opaque(record.key()), 0, SafetySelection::unsafe());
  const SetResult result = set(record, 0, {'v'});
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(*result, std::nullopt);
  EXPECT_FALSE(pending(record, 0));
  const std::optional<SignedValueData> stored = local(record, 0);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->value_data.seq(), 0u);
  std::size_t holders = 0;
  for (std::size_t i = 1; i < s().cores().size(); ++i)
    if (held(i, record, 0) == stored) ++holders;
  EXPECT_GE(holders, internal_config().network.dht.set_value_count);
}

// The nearest core holds a newer value and answers first (its links are
// fast and lossless); the set settles on it.
TEST_F(SetValueOnSim, ANewerValueHeldByACoreIsReturnedAndStored) {
  const DHTRecordDescriptor record = create(1);
  const std::size_t holder = nearest(record).front();
  const ValueData newer_plain = *ValueData::new_with_seq(5, {'n', 'e', 'w'}, record.owner());
  auto blob = s().cores().run(encrypt_value_data(a().context().component_directory(), record.key(), newer_plain));
  ASSERT_TRUE(blob.has_value());
  auto newer =
      s().cores().run(SignedValueData::sign(*blob, record.owner(), 0, *record.owner_keypair(), s().crypto_system(a())));
  ASSERT_TRUE(newer.has_value());
  auto read = s().cores().run(sm()->get_local_subkey(opaque(record.key()), 0, true));
  ASSERT_TRUE(read && read->opt_descriptor);
  const DhtTestRecord as_test{*record.owner_keypair(), **read->opt_descriptor, opaque(record.key()), 1};
  ASSERT_TRUE(s().store_record(s().core(holder), as_test, {{0, *newer}}));

  const LinkParams lossless{std::chrono::milliseconds(1), std::chrono::milliseconds(0), 0};
  saved_.push_back({holder,
                    {s().cores().net().link(a().host(), s().core(holder).host()),
                     s().cores().net().link(s().core(holder).host(), a().host())}});
  s().cores().net().set_link(a().host(), s().core(holder).host(), lossless);
  s().cores().net().set_link(s().core(holder).host(), a().host(), lossless);

  const SetResult result = set(record, 0, {'o', 'l', 'd'});
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, newer_plain);
  EXPECT_EQ(local(record, 0), *newer);
}

// A set given up while its fanout waits for answers that never come lets
// go of its guards and of its fanout's lanes: the next set of the subkey
// runs, and the value stored before stays.
TEST_F(SetValueOnSim, ACancelledSetReleasesItsGuards) {
  const DHTRecordDescriptor record = create();
  ASSERT_TRUE(set(record, 0, {'1'}).has_value());
  const std::optional<SignedValueData> first = local(record, 0);
  ASSERT_TRUE(first.has_value());

  LinkParams dead = s().cores().net().link(a().host(), s().core(1).host());
  dead.loss = 1.0;
  set_a_links(dead);
  auto raced = s().cores().run(race_first(sm()->set_value(record.key(), 0, {'2'}, std::nullopt), lumerk::sleep(300)));
  EXPECT_FALSE(raced.has_value()) << "the set ended before it was given up";
  restore_links();
  // The questions the given-up fanout sent time out now: its lanes must
  // have ended with it, not wake on what it left behind.
  s().cores().run_for(2 * internal_config().network.rpc.timeout_ms);
  EXPECT_EQ(local(record, 0), first);

  auto again = s().cores().run(timeout(5'000, sm()->set_value(record.key(), 0, {'3'}, std::nullopt)));
  ASSERT_TRUE(again.has_value()) << "the second set waited for the first one's guards";
  ASSERT_TRUE(again->has_value()) << again->error().to_string();
  EXPECT_EQ(local(record, 0)->value_data.seq(), 1u);
}

// Unchanged bytes written twice send the same signed value again: every
// core that took it holds that one blob.
TEST_F(SetValueOnSim, AnUnchangedValueWrittenTwiceLeavesOneBlob) {
  const DHTRecordDescriptor record = create();
  ASSERT_TRUE(set(record, 0, {'s', 'a', 'm', 'e'}).has_value());
  const std::optional<SignedValueData> first = local(record, 0);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->value_data.nonce().has_value());
  const SetResult again = set(record, 0, {'s', 'a', 'm', 'e'});
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(*again, std::nullopt);
  EXPECT_EQ(local(record, 0), first);
  std::size_t holders = 0;
  for (std::size_t i = 1; i < s().cores().size(); ++i) {
    const std::optional<SignedValueData> at = held(i, record, 0);
    if (!at) continue;
    EXPECT_EQ(*at, *first) << i;
    ++holders;
  }
  EXPECT_GE(holders, internal_config().network.dht.set_value_count);
}

// Every link of A lost: the fanout ends without consensus. Allowed, the
// value is stored and queued; refused, TryAgain and nothing stored.
TEST_F(SetValueOnSim, ACutOffCoreQueuesOrRefuses) {
  LinkParams dead = s().cores().net().link(a().host(), s().core(1).host());
  dead.loss = 1.0;
  const DHTRecordDescriptor allowed = create();
  const DHTRecordDescriptor refused = create();
  set_a_links(dead);

  const SetResult queued_set = set(allowed, 0, {'q'});
  ASSERT_TRUE(queued_set.has_value()) << queued_set.error().to_string();
  EXPECT_EQ(*queued_set, std::nullopt);
  EXPECT_TRUE(local(allowed, 0).has_value());
  EXPECT_TRUE(queued(allowed, 0));

  const SetResult refused_set = set(refused, 0, {'r'}, SetDHTValueOptions{std::nullopt, AllowOffline{false}});
  ASSERT_FALSE(refused_set.has_value());
  EXPECT_EQ(refused_set.error(), LumerkAPIError::try_again("offline, try again later"));
  EXPECT_EQ(local(refused, 0), std::nullopt);
  EXPECT_FALSE(queued(refused, 0));
}

}  // namespace
}  // namespace lumerk::sim::set_value_sim_test
