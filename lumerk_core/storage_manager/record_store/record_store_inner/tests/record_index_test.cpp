// The record index: its creation from the store settings, the storage size
// of a record, the four space steps, and the subkey cache with its two
// bounds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "lumerk_core/storage_manager/record_store/record_json.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/record_index.h"
#include "lumerk_core/storage_manager/record_store/tests/record_fixtures.h"
#include "lumerk_core/table_store/tests/table_fixture.h"

namespace lumerk {
namespace {

using namespace record_test;
constexpr uint64_t kAllOnes = std::numeric_limits<uint64_t>::max();

class RecordIndexTest : public tstest::TableFixture {
 protected:
  std::shared_ptr<const RecordStoreSettings> settings(RecordStoreLimits limits) {
    return std::make_shared<const RecordStoreSettings>(
        RecordStoreSettings{"remote", make(false), std::move(limits), {}, "key-1"});
  }
  RecordIndex<RemoteRecordDetail> index(uint64_t subkey_cache_size = 128,
                                        std::optional<uint64_t> memory_limit = std::nullopt) {
    RecordStoreLimits l = remote_limits_from_config(LumerkConfigDHT{}, 1);
    l.subkey_cache_size = subkey_cache_size;
    RecordIndex<RemoteRecordDetail> i(settings(l));
    // A byte limit of the test's choosing in place of the MiB one.
    i.subkey_cache_total_size = LimitedSize::create("key-1", "subkey_cache_total_size", memory_limit, 0).value();
    return i;
  }

  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (const auto& r : capture_->matching(log::Level::Error, "stor")) out.push_back(r.message);
    return out;
  }

  log::ScopedCapture capture_;
};

SubkeyTableKey key(uint8_t fill, uint32_t subkey = 0) { return {typed<OpaqueRecordKey>(fill, 32), subkey}; }
SharedRecordData data(std::size_t size, ValueSeqNum seq = 1) {
  return std::make_shared<const RecordData>(value(seq, size));
}
uint64_t charge(const SubkeyTableKey& k, const SharedRecordData& d) { return subkey_cache_entry_size(k, *d); }

// Keys of the subkey cache from the least to the most recently used.
std::vector<SubkeyTableKey> order(const RecordIndex<RemoteRecordDetail>& i) {
  std::vector<SubkeyTableKey> out;
  i.subkey_cache.for_each([&](const SubkeyTableKey& k, const SharedRecordData&) { out.push_back(k); });
  return out;
}

// The counter is the sum of the charges, the count within the capacity and
// the total within the limit.
void expect_consistent(const RecordIndex<RemoteRecordDetail>& i) {
  uint64_t sum = 0;
  i.subkey_cache.for_each([&](const SubkeyTableKey& k, const SharedRecordData& d) { sum += charge(k, d); });
  const uint64_t counter = i.subkey_cache_total_size.get().value();
  EXPECT_EQ(counter, sum);
  EXPECT_LE(i.subkey_cache.length(), i.subkey_cache.capacity());
  if (const auto limit = i.subkey_cache_total_size.limit()) EXPECT_LE(counter, *limit);
}

TEST_F(RecordIndexTest, CreatedFromTheSettings) {
  RecordStoreLimits remote = remote_limits_from_config(LumerkConfigDHT{}, 1);
  RecordIndex<RemoteRecordDetail> r(settings(remote));
  EXPECT_EQ(r.record_cache.capacity(), 128u);
  EXPECT_EQ(r.subkey_cache.capacity(), 128u);
  EXPECT_EQ(r.total_storage_space.limit(), 268435456u);
  EXPECT_EQ(r.total_storage_space.description(), "total_storage_space");
  EXPECT_EQ(r.subkey_cache_total_size.description(), "subkey_cache_total_size");
  EXPECT_EQ(r.subkey_cache_total_size.limit(), 268435456u);
  EXPECT_EQ(r.total_storage_space.get().value(), 0u);

  RecordIndex<LocalRecordDetail> l(settings(local_limits_from_config(LumerkConfigDHT{})));
  EXPECT_EQ(l.record_cache.capacity(), (RecordLruMap<int, int>::kUnbounded));
  EXPECT_EQ(l.subkey_cache.capacity(), 1024u);
  EXPECT_EQ(l.total_storage_space.limit(), std::nullopt);
  // Records without a default value live in the cache.
  l.record_cache.insert(RecordTableKey{typed<OpaqueRecordKey>(1, 32)}, local_record());
  EXPECT_EQ(l.record_cache.length(), 1u);
}

TEST_F(RecordIndexTest, RecordStorageSize) {
  EXPECT_EQ(record_storage_size_of(100, 36, {1000, 501}), 2437u);
  EXPECT_EQ(record_storage_size_of(400, 36, {100, 50}), 711u);
  EXPECT_EQ(record_storage_size_of(10, 4, {}), 32u);
  const RecordTableKey k{typed<OpaqueRecordKey>(9, 32)};
  const RemoteRecord r = remote_record();  // sizes 5, 0, 9
  EXPECT_EQ(record_storage_size(k, r).value(), serialize_json(r).size() + 72 + 14 + 21);
  EXPECT_EQ(record_storage_size(k, local_record()).value(), serialize_json(local_record()).size() + 72 + 14 + 21);
}

TEST_F(RecordIndexTest, SpaceStepsStageAndReportTheirEdges) {
  auto i = index();
  {
    // Below zero is no failure of the step.
    auto g = i.total_storage_space.modify().value();
    g.set(4);
    auto staged = i.record_space_sub(std::move(g), 10);
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->check_limit().error(), LimitError::below_zero(6));
  }
  {
    // An overflowing add rolls back and logs.
    auto g = i.total_storage_space.modify().value();
    g.set(kAllOnes);
    auto staged = i.record_space_add(std::move(g), 1);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().to_string(), "Internal: Overflow(current=18446744073709551615,added=1)");
    EXPECT_EQ(i.total_storage_space.get().value(), 0u);  // rolled back and released
    EXPECT_EQ(errors(),
              std::vector<std::string>{
                  "RecordIndex(remote): Record space overflow: Overflow(current=18446744073709551615,added=1)"});
  }
  capture_->clear();
  {
    // A forced underflow clamps the counter to 0 and keeps every record.
    for (uint8_t n = 1; n <= 3; ++n)
      i.record_cache.insert(RecordTableKey{typed<OpaqueRecordKey>(n, 32)}, remote_record());
    auto g = i.total_storage_space.modify().value();
    g.set(500);
    ASSERT_TRUE(std::move(g).commit());
    g = i.total_storage_space.modify().value();
    ASSERT_TRUE(g.sub(kAllOnes));  // staged -(2^64 - 1 - 500)
    auto staged = i.record_space_sub(std::move(g), 1000);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().to_string(), "Internal: Underflow(current=18446744073709551115,removed=1000)");
    EXPECT_EQ(i.total_storage_space.get().value(), 0u);
    EXPECT_EQ(i.record_cache.length(), 3u);
    EXPECT_EQ(errors(),
              std::vector<std::string>{
                  "RecordIndex(remote): Record space underflow: Underflow(current=18446744073709551115,removed=1000)"});
  }
  capture_->clear();
  {
    // The subkey counter: overflow without a blank after the colon;
    // underflow empties the subkey cache.
    ASSERT_EQ(i.cache_subkey(key(1), data(10)), std::nullopt);
    auto g = i.subkey_cache_total_size.modify().value();
    g.set(kAllOnes);
    EXPECT_FALSE(i.subkey_space_add(std::move(g), 1));
    g = i.subkey_cache_total_size.modify().value();
    ASSERT_TRUE(g.sub(kAllOnes));
    EXPECT_FALSE(i.subkey_space_sub(std::move(g), kAllOnes));
    EXPECT_TRUE(i.subkey_cache.empty());
    EXPECT_EQ(i.subkey_cache_total_size.get().value(), 0u);
    EXPECT_THAT(errors(),
                ::testing::ElementsAre(
                    "RecordIndex(remote): Subkey space overflow:Overflow(current=18446744073709551615,added=1)",
                    ::testing::StartsWith("RecordIndex(remote): Subkey space underflow: Underflow(")));
  }
}

TEST_F(RecordIndexTest, EntryCharge) {
  EXPECT_EQ(subkey_cache_charge(32, 100, 64), 356u);
  const auto d = data(10);
  EXPECT_EQ(charge(key(1), d), 56u + 32 + 104 + d->value_data().blob().size() + 64);
  EXPECT_EQ(record_data_memory_size(*d), 104u + d->value_data().blob().size() + 64);
}

TEST_F(RecordIndexTest, SubkeyCacheRows) {
  const auto a = key(0xa), b = key(0xb), c = key(0xc), d = key(0xd);
  const uint64_t one = charge(a, data(10));  // every key charges alike

  struct Row {
    const char* what;
    std::function<void()> run;
  };
  std::optional<RecordIndex<RemoteRecordDetail>> i;
  const std::vector<Row> rows = {
      {"equal data twice: counter unchanged, the given data returned",
       [&] {
         i.emplace(index());
         const auto first = data(10);
         EXPECT_EQ(i->cache_subkey(a, first), std::nullopt);
         EXPECT_EQ(i->cache_subkey(b, data(10)), std::nullopt);
         const uint64_t before = i->subkey_cache_total_size.get().value();
         const auto same = data(10);  // equal, another object
         EXPECT_EQ(i->cache_subkey(a, same), same);
         EXPECT_EQ(i->subkey_cache_total_size.get().value(), before);
         EXPECT_EQ(order(*i), (std::vector<SubkeyTableKey>{b, a}));
         EXPECT_EQ(*i->subkey_cache.peek(a), first);  // the entry stays
       }},
      {"different data: the old value returned, the counter moves by the difference",
       [&] {
         i.emplace(index());
         const auto old_value = data(10);
         const auto new_value = data(300, 2);
         EXPECT_EQ(i->cache_subkey(a, old_value), std::nullopt);
         EXPECT_EQ(i->cache_subkey(b, data(10)), std::nullopt);
         const uint64_t before = i->subkey_cache_total_size.get().value();
         EXPECT_EQ(i->cache_subkey(a, new_value), old_value);
         EXPECT_EQ(i->subkey_cache_total_size.get().value(), before - charge(a, old_value) + charge(a, new_value));
         EXPECT_EQ(order(*i), (std::vector<SubkeyTableKey>{b, a}));
       }},
      {"capacity 0: stays empty",
       [&] {
         i.emplace(index(0));
         EXPECT_EQ(i->cache_subkey(a, data(10)), std::nullopt);
         EXPECT_TRUE(i->subkey_cache.empty());
         EXPECT_EQ(i->subkey_cache_total_size.get().value(), 0u);
       }},
      {"A, B, C, A read, capacity 3, then D: B evicted",
       [&] {
         i.emplace(index(3));
         for (const auto& k : {a, b, c}) i->cache_subkey(k, data(10));
         ASSERT_NE(i->subkey_cache.get_and_touch(a), nullptr);
         EXPECT_EQ(i->cache_subkey(d, data(10)), std::nullopt);
         EXPECT_EQ(order(*i), (std::vector<SubkeyTableKey>{c, a, d}));
       }},
      {"no memory limit: only the count bounds",
       [&] {
         i.emplace(index(2, std::nullopt));
         for (const auto& k : {a, b, c}) i->cache_subkey(k, data(30000));
         EXPECT_EQ(order(*i), (std::vector<SubkeyTableKey>{b, c}));
       }},
      {"one value over the memory limit alone: empty, 0, no purge line, the previous value returned",
       [&] {
         i.emplace(index(10, 3 * one));
         const auto previous = data(10);
         i->cache_subkey(a, previous);
         i->cache_subkey(b, data(10));
         EXPECT_EQ(i->cache_subkey(a, data(2000)), previous);
         EXPECT_TRUE(i->subkey_cache.empty());
         EXPECT_EQ(i->subkey_cache_total_size.get().value(), 0u);
         EXPECT_TRUE(errors().empty());
       }},
      {"a total exactly at the limit: nothing evicted; one byte over evicts the oldest",
       [&] {
         i.emplace(index(10, 3 * one));
         for (const auto& k : {a, b, c}) i->cache_subkey(k, data(10));
         EXPECT_EQ(i->subkey_cache.length(), 3u);
         EXPECT_EQ(i->subkey_cache_total_size.get().value(), 3 * one);
         i->cache_subkey(d, data(10));
         EXPECT_EQ(order(*i), (std::vector<SubkeyTableKey>{b, c, d}));
       }},
      {"after a purge a fitting value is cached again",
       [&] {
         i.emplace(index(10, 3 * one));
         i->cache_subkey(a, data(10));
         i->cache_subkey(b, data(10));
         // A counter out of step with the cache (below its charges): the
         // removal cannot commit, and the cache is purged.
         i->subkey_cache_total_size = LimitedSize::create("key-1", "subkey_cache_total_size", 3 * one, 0).value();
         EXPECT_EQ(i->uncache_subkey(a), std::nullopt);
         EXPECT_TRUE(i->subkey_cache.empty());
         EXPECT_EQ(i->subkey_cache_total_size.get().value(), 0u);
         EXPECT_THAT(errors(),
                     ::testing::ElementsAre("purging subkey cache due to uncache error: Internal: BelowZero(-" +
                                            std::to_string(one) + ")"));
         capture_->clear();
         EXPECT_EQ(i->cache_subkey(c, data(10)), std::nullopt);
         EXPECT_EQ(order(*i), (std::vector<SubkeyTableKey>{c}));
       }},
      {"uncache: present, then absent",
       [&] {
         i.emplace(index());
         const auto v = data(10);
         i->cache_subkey(a, v);
         i->cache_subkey(b, data(10));
         EXPECT_EQ(i->uncache_subkey(a), v);
         EXPECT_EQ(i->uncache_subkey(a), std::nullopt);
         EXPECT_EQ(i->uncache_subkey(d), std::nullopt);
         EXPECT_EQ(order(*i), (std::vector<SubkeyTableKey>{b}));
         EXPECT_TRUE(errors().empty());
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    capture_->clear();
    row.run();
    expect_consistent(*i);
  }
}

}  // namespace
}  // namespace lumerk
