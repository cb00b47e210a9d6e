// The inbound watch and transaction id allocators with a scripted random
// source: skipping 0, walking upward past ids in use and wrapping to 1, the
// checks and releases with their texts, and the independence of kinds and
// stores.
#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "lumerk_core/storage_manager/record_store/record_store_inner/inbound_transactions_interface/inbound_transactions_interface.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/inbound_watches.h"
#include "lumerk_core/storage_manager/record_store/tests/record_fixtures.h"
#include "lumerk_core/storage_manager/record_store/tests/scripted_id_source.h"

namespace lumerk::inbound_id_allocators_test {
namespace {

using namespace record_test;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

OpaqueRecordKey record(uint8_t fill) { return typed<OpaqueRecordKey>(fill, 32); }

struct Texts {
  std::string invalid, not_found;
};
const Texts kWatchTexts{"invalid watch id", "freeing non-existent inbound watch id"};
const Texts kTransactionTexts{"invalid transaction id", "freeing non-existent inbound transaction id"};

template <class Allocator>
const auto& ids_of(const Allocator& a) {
  if constexpr (std::is_same_v<Allocator, InboundWatchIdAllocator>)
    return a.all_watch_ids();
  else
    return a.all_transaction_ids();
}

template <class Allocator>
void allocation_table(const Texts& texts) {
  struct Case {
    const char* name;
    std::vector<uint64_t> in_use;  // allocated first, each drawn as itself
    std::vector<uint64_t> draws;   // then the draws of the allocation
    uint64_t expected;
  } cases[] = {
      {"first draw free", {}, {42}, 42},
      {"zero is drawn again", {}, {0, 0, 9}, 9},
      {"drawn id in use moves up by one", {42}, {42}, 43},
      {"walks past a run of ids in use", {42, 43, 44}, {42}, 45},
      {"the largest id in use wraps to 1", {kMax}, {kMax}, 1},
      {"the wrap skips 0 and ids in use", {kMax, 1, 2}, {kMax}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> script = c.in_use;
    script.insert(script.end(), c.draws.begin(), c.draws.end());
    Allocator a(scripted(script));
    for (uint64_t id : c.in_use) ASSERT_EQ(a.allocate(record(0x01)), id);
    auto id = a.allocate(record(0x02));
    ASSERT_TRUE(id) << id.error().to_string();
    EXPECT_EQ(*id, c.expected);
    EXPECT_EQ(ids_of(a).at(*id), record(0x02));
    EXPECT_EQ(ids_of(a).size(), c.in_use.size() + 1);
  }

  // Checks and releases.
  Allocator a(scripted({7}));
  for (bool empty : {true, false}) {
    auto zero = a.contains(0);
    ASSERT_FALSE(zero) << "empty " << empty;
    EXPECT_EQ(zero.error(), LumerkAPIError::internal(texts.invalid));
    EXPECT_EQ(a.contains(8), (std::pair<uint64_t, bool>{8, false}));
    if (empty) ASSERT_EQ(a.allocate(record(0x03)), 7u);
  }
  EXPECT_EQ(a.contains(7), (std::pair<uint64_t, bool>{7, true}));
  EXPECT_TRUE(a.release(7));
  EXPECT_EQ(a.contains(7), (std::pair<uint64_t, bool>{7, false}));
  auto again = a.release(7);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), LumerkAPIError::internal(texts.not_found));
  EXPECT_EQ(a.release(0).error(), LumerkAPIError::internal(texts.not_found));
  EXPECT_TRUE(ids_of(a).empty());
}

TEST(InboundIdAllocators, WatchIds) { allocation_table<InboundWatchIdAllocator>(kWatchTexts); }
TEST(InboundIdAllocators, TransactionIds) { allocation_table<InboundTransactionIdAllocator>(kTransactionTexts); }

TEST(InboundIdAllocators, KindsAndStoresDrawIndependently) {
  // The same value live as a watch id and a transaction id, and in two
  // stores' tables of one kind.
  InboundWatches local_watches, remote_watches;
  InboundTransactions local_transactions(scripted({5}));
  local_watches.watch_id_allocator = InboundWatchIdAllocator(scripted({5}));
  remote_watches.watch_id_allocator = InboundWatchIdAllocator(scripted({5}));
  EXPECT_EQ(local_watches.watch_id_allocator.allocate(record(0x01)), 5u);
  EXPECT_EQ(remote_watches.watch_id_allocator.allocate(record(0x02)), 5u);
  EXPECT_EQ(local_transactions.transaction_id_allocator_for_testing().allocate(record(0x01)), 5u);
}

TEST(InboundIdAllocators, NewTablesDrawFromTheCryptoSource) {
  InboundWatches watches;
  InboundTransactions transactions;
  std::unordered_set<uint64_t> seen;
  for (int i = 0; i < 64; ++i) {
    for (auto id : {watches.watch_id_allocator.allocate(record(0x01)),
                    transactions.transaction_id_allocator_for_testing().allocate(record(0x01))}) {
      ASSERT_TRUE(id);
      EXPECT_NE(*id, 0u);
      EXPECT_TRUE(seen.insert(*id).second) << *id;
    }
  }
}

}  // namespace
}  // namespace lumerk::inbound_id_allocators_test
