// The record-store helpers of the server side over a real table store: a
// new record built from a descriptor, the presence probe that leaves the
// eviction order alone, and the expiry run of the inbound transactions on
// the manual clock (the remote store's only; a wall clock stepped back
// expires nothing early).
#include <gtest/gtest.h>

#include <limits>

#include "lumerk_core/lumerk_config/update.h"
#include "lumerk_core/storage_manager/record_store/record_store.h"
#include "lumerk_core/storage_manager/record_store/tests/record_fixtures.h"
#include "lumerk_core/table_store/tests/table_store_test_support.h"
#include "lumerk_tools/testing/manual_clock.h"

namespace lumerk::record_store_server_side_test {
namespace {

using namespace record_test;

OpaqueRecordKey okey(uint8_t fill) { return typed<OpaqueRecordKey>(fill, 32); }

std::shared_ptr<const SignedValueDescriptor> with_schema(std::vector<uint8_t> schema_data) {
  SignedValueDescriptor d = descriptor();
  d.schema_data = std::move(schema_data);
  return std::make_shared<const SignedValueDescriptor>(std::move(d));
}

TEST(RecordCreate, FromTheDescriptorsSchema) {
  const DHTSchemaSMPL smpl{
      2, {{BareMemberId(std::vector<uint8_t>(32, 0x41)), 3}, {BareMemberId(std::vector<uint8_t>(32, 0x42)), 4}}};
  struct Case {
    const char* name;
    std::vector<uint8_t> schema_data;
    uint64_t count;
  };
  const Case cases[] = {
      {"DFLT(3)", DHTSchemaDFLT{3}.compile(), 3},
      {"SMPL counts its members", smpl.compile(), 2 + 3 + 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = with_schema(c.schema_data);
    auto r = RemoteRecord::create(1234, d);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->descriptor, d);
    EXPECT_EQ(r->subkey_count, c.count);
    EXPECT_EQ(r->subkey_seqs, std::vector<ValueSeqNum>(c.count, 4294967295u));
    EXPECT_EQ(r->subkey_sizes, std::vector<uint16_t>(c.count, 0));
    EXPECT_TRUE(r->stored_subkeys.empty());
    EXPECT_EQ(r->last_touched_ts, 1234u);
    EXPECT_EQ(r->record_data_size, 0u);
  }
}

TEST(RecordCreate, UndecodableSchemaGivesTheDecodersError) {
  for (std::vector<uint8_t> bad : {std::vector<uint8_t>{0x44, 0x46, 0x4c},
                                   std::vector<uint8_t>{'X', 'Y', 'Z', 'W', 3, 0}, DHTSchemaDFLT{0}.compile()}) {
    auto r = RemoteRecord::create(1, with_schema(bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DHTSchema::decode(bad).error());
  }
}

class RecordStoreServerSideTest : public ::testing::Test {
 protected:
  RecordStoreServerSideTest() {
    EXPECT_TRUE(core_.start());
    serve_table_store(registry_, core_.tstore());
  }

  template <class Detail>
  RecordStore<Detail> open(std::string name, RecordStoreLimits limits) {
    auto store = rt_.block_on(RecordStore<Detail>::create(registry_, std::move(name), std::move(limits)));
    EXPECT_TRUE(store) << store.error().to_string();
    return std::move(*store);
  }

  static void add_record(const RemoteRecordStore& store, uint8_t fill) {
    auto r = RemoteRecord::create(1, std::make_shared<const SignedValueDescriptor>(descriptor()));
    ASSERT_TRUE(r);
    auto added = store.with_inner(
        [&](RecordStoreInner<RemoteRecordDetail>& in) { return in.record_index.new_record({okey(fill)}, *r); });
    ASSERT_TRUE(added) << added.error().to_string();
  }

  template <class Detail>
  static InboundTransactionId begin(const RecordStore<Detail>& store, uint8_t fill, Timestamp expiration) {
    auto id = store.with_inner([&](RecordStoreInner<Detail>& in) {
      return in.inbound_transactions.add_transaction(
          okey(fill), expiration, typed<MemberId>(0x33, 32), InboundTransactionOrigin::direct(node(0x70)),
          std::make_shared<const SignedValueDescriptor>(descriptor()), nullptr);
    });
    EXPECT_TRUE(id);
    return id ? *id : 0;
  }
  template <class Detail>
  static std::size_t live(const RecordStore<Detail>& store) {
    return store.with_inner(
        [](const RecordStoreInner<Detail>& in) { return in.inbound_transactions.transaction_count(); });
  }

  log::ScopedCapture capture_;
  Runtime rt_{2, 2};
  testing::TempDir dir_;
  tstest::Core core_{rt_, tstest::test_config(dir_.path())};
  LumerkComponentRegistry registry_ = LumerkComponentRegistry::create(
      LumerkStartupOptions{std::make_shared<const UpdateCallbackFn>([](LumerkUpdate) {}),
                           std::make_shared<const LumerkConfig>(tstest::test_config(dir_.path()))});
};

// A store full by count evicts its least recently used record; probing
// that record first must not save it.
TEST_F(RecordStoreServerSideTest, HasRecordLeavesTheEvictionOrder) {
  RecordStoreLimits limits = remote_limits_from_config({}, 1);
  limits.max_records = 3;
  auto store = open<RemoteRecordDetail>("remote", limits);
  for (uint8_t fill : {1, 2, 3}) add_record(store, fill);

  EXPECT_TRUE(store.has_record(okey(1)));  // the least recently used
  EXPECT_FALSE(store.has_record(okey(9)));
  add_record(store, 4);

  EXPECT_FALSE(store.has_record(okey(1))) << "the same record is evicted as without the probe";
  for (uint8_t fill : {2, 3, 4}) EXPECT_TRUE(store.has_record(okey(fill))) << int(fill);
}

TEST_F(RecordStoreServerSideTest, ExpiryOnOneClock) {
  auto remote = open<RemoteRecordDetail>("remote", remote_limits_from_config({}, 1));
  auto local = open<LocalRecordDetail>("local", local_limits_from_config({}));
  const uint64_t timeout = remote.limits().transaction_timeout;
  ASSERT_GT(timeout, 0u);

  constexpr int64_t kT = 1'700'000'000'000'000;
  testing::ScopedManualClock clock(kT);
  const Timestamp expiration = inbound_transaction_expiration(timeout);
  EXPECT_EQ(expiration, Timestamp(kT) + timeout);
  const auto first = begin(remote, 1, expiration);
  // The local store's table is never expired, even past its time.
  begin(local, 1, 1);

  // The wall clock set back a minute: nothing is due early, and a
  // transaction begun now still gets its whole time.
  clock->set_wall_us(kT - 60'000'000);
  remote.drop_expired_transactions();
  EXPECT_EQ(live(remote), 1u);
  const auto second = begin(remote, 2, inbound_transaction_expiration(timeout));
  remote.drop_expired_transactions();
  EXPECT_EQ(live(remote), 2u);

  // Back past the step, a microsecond before the end, then at it.
  clock->set_wall_us(kT + static_cast<int64_t>(timeout) - 1);
  remote.drop_expired_transactions();
  EXPECT_EQ(live(remote), 2u);
  clock->set_wall_us(kT + static_cast<int64_t>(timeout));
  remote.drop_expired_transactions();
  EXPECT_EQ(live(remote), 0u);
  remote.with_inner([&](const RecordStoreInner<RemoteRecordDetail>& in) {
    EXPECT_TRUE(in.inbound_transactions.record_transactions().empty());
    for (auto id : {first, second})
      EXPECT_FALSE(in.inbound_transactions.transaction_id_allocator().all_transaction_ids().contains(id));
  });
  EXPECT_EQ(live(local), 1u);
}

TEST(InboundTransactionExpiration, SaturatesAtTheLargestTimestamp) {
  testing::ScopedManualClock clock(1'000);
  EXPECT_EQ(inbound_transaction_expiration(std::numeric_limits<uint64_t>::max() - 1'000),
            std::numeric_limits<Timestamp>::max());
  EXPECT_EQ(inbound_transaction_expiration(std::numeric_limits<uint64_t>::max()),
            std::numeric_limits<Timestamp>::max());
  EXPECT_EQ(inbound_transaction_expiration(5), 1'005u);
}

}  // namespace
}  // namespace lumerk::record_store_server_side_test
