// A record's per-subkey bookkeeping: storing one subkey's value, the data
// size limit, rebuilding from the subkey rows, and the debug text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumerk_core/storage_manager/record_store/tests/record_fixtures.h"

namespace lumerk {
namespace {

using namespace record_test;

RemoteRecord empty_record(uint64_t subkey_count) {
  RemoteRecord r = remote_record();
  r.subkey_count = subkey_count;
  r.stored_subkeys = {};
  r.subkey_seqs.clear();
  r.subkey_sizes.clear();
  return r;
}

TEST(Record, StoreSubkeyChecksTheRangeAndTheDataSize) {
  RemoteRecord r = empty_record(4);
  // The last subkey is in range, the count is not.
  EXPECT_TRUE(r.store_subkey(3, value(1, 60), 100).value());
  auto out = r.store_subkey(4, value(1, 1), 100);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), LumerkAPIError::invalid_argument("subkey out of range", "subkey", 4u).to_string());
  // Short lists grow to the subkey count.
  EXPECT_EQ(r.subkey_seqs, (std::vector<ValueSeqNum>{0, 0, 0, 1}));
  EXPECT_EQ(r.subkey_sizes, (std::vector<uint16_t>{0, 0, 0, 60}));

  // Exactly the maximum is accepted, one byte more is not and changes
  // nothing.
  EXPECT_TRUE(r.store_subkey(0, value(2, 40), 100).value());
  EXPECT_EQ(r.record_data_size, 100u);
  const RemoteRecord before = r;
  auto over = r.store_subkey(1, value(5, 1), 100);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "Internal: record exceeds maximum data size: 101 > 100");
  EXPECT_EQ(r, before);

  // A smaller value lowers the size by the difference.
  EXPECT_FALSE(r.store_subkey(3, value(2, 10), 100).value());
  EXPECT_EQ(r.record_data_size, 50u);
  EXPECT_EQ(r.subkey_seqs[3], 2u);
  EXPECT_EQ(r.subkey_sizes[3], 10u);
}

TEST(Record, StoringASubkeyTwiceAddsItOnce) {
  RemoteRecord r = empty_record(8);
  EXPECT_TRUE(r.store_subkey(3, value(1, 4), 1000).value());
  EXPECT_FALSE(r.store_subkey(3, value(2, 4), 1000).value());
  EXPECT_EQ(r.stored_subkeys.ranges(), (std::vector<ValueSubkeyRangeSet::Range>{{3, 3}}));
  EXPECT_EQ(r.subkey_seqs[3], 2u);
  EXPECT_EQ(r.record_data_size, 4u);
}

TEST(Record, RebuildFromPresentAndMissingRows) {
  RemoteRecord r = empty_record(3);
  r.subkey_seqs = {9, 9};  // out of step with the count
  r.record_data_size = 77;
  r.stored_subkeys.insert(1, 1);
  // Rows for subkeys 0 and 2; none for 1.
  r.rebuild_subkey_info({SubkeyInfo{4, 100}, SubkeyInfo{std::nullopt, 0}, SubkeyInfo{6, 20}});
  EXPECT_EQ(r.subkey_count, 3u);
  EXPECT_EQ(r.subkey_seqs, (std::vector<ValueSeqNum>{4, kNoValueSeqNum, 6}));
  EXPECT_EQ(r.subkey_sizes, (std::vector<uint16_t>{100, 0, 20}));
  EXPECT_EQ(r.record_data_size, 120u);
  EXPECT_EQ(r.stored_subkeys.ranges(), (std::vector<ValueSubkeyRangeSet::Range>{{0, 0}, {2, 2}}));

  r.rebuild_subkey_info({SubkeyInfo{}, SubkeyInfo{}, SubkeyInfo{}});
  EXPECT_TRUE(r.stored_subkeys.empty());
  EXPECT_EQ(r.record_data_size, 0u);
  EXPECT_EQ(r.subkey_seqs, (std::vector<ValueSeqNum>(3, kNoValueSeqNum)));
}

TEST(Record, EqualityTakesEveryFieldAndTheDescriptorByValue) {
  const LocalRecord a = local_record();
  LocalRecord b = local_record();  // another descriptor object, equal value
  EXPECT_NE(a.descriptor, b.descriptor);
  EXPECT_EQ(a, b);
  b.detail.nodes.begin()->second.last_seen += 1;
  EXPECT_NE(a, b);
  LocalRecord c = local_record();
  c.record_data_size = 1;
  EXPECT_NE(a, c);

  EXPECT_EQ(value(1, 3), value(1, 3));
  EXPECT_NE(value(1, 3), value(2, 3));
  const RecordData d = value(1, 3);
  EXPECT_EQ(d, RecordData(*d.signed_value_data));
}

TEST(Record, DebugTextNamesTheFieldsInOrderAndMasksTheSigner) {
  const std::string text = local_record().debug_text();
  std::vector<std::size_t> at;
  for (const char* field : {"Record { descriptor: SignedValueDescriptor { owner: LMK0:", ", subkey_count: 3",
                            ", stored_subkeys: [0..=0, 2..=2]", ", subkey_seqs: [0, 4294967295, 7]",
                            ", subkey_sizes: [5, 0, 9]", ", last_touched_ts: 1700000000000000", ", record_data_size: 0",
                            ", detail: LocalRecordDetail { safety_selection: "}) {
    at.push_back(text.find(field));
    EXPECT_NE(at.back(), std::string::npos) << field << " in " << text;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << text;
  const std::string secret = signer().secret_text();
  const std::string secret_part = secret.substr(secret.rfind(':') + 1);
  EXPECT_EQ(text.find(secret_part), std::string::npos) << text;
  EXPECT_THAT(text, ::testing::HasSubstr("operation_signer: LMK0:MTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTE:***"));
  EXPECT_THAT(remote_record().debug_text(), ::testing::EndsWith(", detail: RemoteRecordDetail }"));
}

}  // namespace
}  // namespace lumerk
