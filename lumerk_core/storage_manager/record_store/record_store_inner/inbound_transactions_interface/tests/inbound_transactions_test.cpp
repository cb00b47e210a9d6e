// The inbound transaction table: adding and the two removals with their
// texts, the list's commit marker, the counts per origin and in all, expiry
// at its boundary, the table left consistent when its invariants were
// broken, and the staged subkeys of one transaction.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "lumerk_core/storage_manager/record_store/record_store_inner/inbound_transactions_interface/inbound_transactions_interface.h"
#include "lumerk_core/storage_manager/record_store/tests/record_fixtures.h"
#include "lumerk_core/storage_manager/record_store/tests/scripted_id_source.h"
#include "lumerk_tools/log.h"

namespace lumerk::inbound_transactions_test {
namespace {

using namespace record_test;

OpaqueRecordKey rec(uint8_t fill) { return typed<OpaqueRecordKey>(fill, 32); }
InboundTransactionOrigin from_node(uint8_t fill) { return InboundTransactionOrigin::direct(node(fill)); }
InboundTransactionOrigin from_route(uint8_t fill) {
  return InboundTransactionOrigin::safety_route(typed<PublicKey>(fill, 32));
}
std::shared_ptr<const SignedValueDescriptor> desc() {
  return std::make_shared<const SignedValueDescriptor>(descriptor());
}

InboundTransactionId add(InboundTransactions& table, const OpaqueRecordKey& key, Timestamp expiration,
                         InboundTransactionOrigin origin = from_node(0x70)) {
  auto id = table.add_transaction(key, expiration, typed<MemberId>(0x33, 32), std::move(origin), desc(), nullptr);
  EXPECT_TRUE(id) << id.error().to_string();
  return id ? *id : 0;
}

std::vector<InboundTransactionId> ids_of(const InboundTransactions& table, const OpaqueRecordKey& key) {
  std::vector<InboundTransactionId> out;
  if (const auto* list = table.record_transactions_get(key))
    for (const auto& t : list->transactions) out.push_back(t.id);
  return out;
}

// Every id of a list is in the allocator under its record, and nothing
// else is; no list is empty; the total count is the number listed.
void expect_consistent(const InboundTransactions& table) {
  std::size_t listed = 0;
  for (const auto& [key, list] : table.record_transactions()) {
    EXPECT_FALSE(list.transactions.empty()) << key.to_string();
    for (const auto& t : list.transactions) {
      auto owner = table.transaction_id_allocator().all_transaction_ids().find(t.id);
      ASSERT_NE(owner, table.transaction_id_allocator().all_transaction_ids().end()) << t.id;
      EXPECT_EQ(owner->second, key);
      ++listed;
    }
    if (list.lock) EXPECT_NE(list.find(*list.lock), nullptr);
  }
  EXPECT_EQ(table.transaction_id_allocator().all_transaction_ids().size(), listed);
  EXPECT_EQ(table.transaction_count(), listed);
}

TEST(InboundTransactions, EmptyTable) {
  InboundTransactions table;
  auto strict = table.drop_transaction(42);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error(), LumerkAPIError::internal("transaction id does not exist"));
  auto lenient = table.try_drop_transaction(42);
  ASSERT_TRUE(lenient);
  EXPECT_FALSE(*lenient);
  EXPECT_EQ(table.transaction_count(), 0u);
}

// Two transactions of one record, removed in either order, with and
// without the marker on one of them.
TEST(InboundTransactions, TwoTransactionsOfOneRecord) {
  struct Case {
    const char* name;
    int locked;         // index of the transaction that holds the marker, -1 none
    int removed_first;  // index removed first
    bool strict;
  };
  const Case cases[] = {
      {"first out, no marker", -1, 0, true},
      {"second out, no marker", -1, 1, false},
      {"marked one out clears the marker", 0, 0, true},
      {"other one out keeps the marker", 0, 1, false},
      {"marked second out", 1, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InboundTransactions table(scripted({900, 900}));  // a drawn id in use moves on
    const InboundTransactionId ids[2] = {add(table, rec(1), 10), add(table, rec(1), 10)};
    ASSERT_NE(ids[0], ids[1]);
    EXPECT_EQ(ids_of(table, rec(1)), (std::vector<InboundTransactionId>{ids[0], ids[1]}));
    if (c.locked >= 0) ASSERT_TRUE(table.record_transactions_get(rec(1))->lock_for(ids[c.locked]));

    const InboundTransactionId first = ids[c.removed_first], second = ids[1 - c.removed_first];
    if (c.strict) {
      ASSERT_TRUE(table.drop_transaction(first));
    } else {
      auto removed = table.try_drop_transaction(first);
      ASSERT_TRUE(removed);
      EXPECT_TRUE(*removed);
    }
    const auto* list = table.record_transactions_get(rec(1));
    ASSERT_NE(list, nullptr) << "the entry stays while a transaction is left";
    EXPECT_EQ(ids_of(table, rec(1)), std::vector<InboundTransactionId>{second});
    const bool marker_kept = c.locked >= 0 && ids[c.locked] == second;
    EXPECT_EQ(list->lock, marker_kept ? std::optional(second) : std::nullopt);
    expect_consistent(table);

    // A removed id is unknown to both removals now.
    EXPECT_EQ(table.drop_transaction(first).error(), LumerkAPIError::internal("transaction id does not exist"));
    EXPECT_EQ(table.try_drop_transaction(first), false);

    ASSERT_TRUE(table.drop_transaction(second));
    EXPECT_EQ(table.record_transactions_get(rec(1)), nullptr);
    EXPECT_TRUE(table.transaction_id_allocator().all_transaction_ids().empty());
    expect_consistent(table);
  }
}

TEST(InboundTransactions, MarkerTakesOneId) {
  InboundTransactions table;
  const auto a = add(table, rec(1), 10), b = add(table, rec(1), 10);
  InboundTransactionList& list = *table.record_transactions_get(rec(1));
  ASSERT_TRUE(list.lock_for(a));
  for (auto other : {a, b}) {
    auto again = list.lock_for(other);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(),
              LumerkAPIError::internal("request to lock inbound transaction list by xid " + std::to_string(other) +
                                       " when it was already locked by " + std::to_string(a)));
    EXPECT_EQ(list.lock, a);
  }
  // A marked list still takes new transactions.
  const auto c = add(table, rec(1), 10);
  EXPECT_EQ(ids_of(table, rec(1)), (std::vector<InboundTransactionId>{a, b, c}));
}

TEST(InboundTransactions, IdOfARecordWithoutList) {
  // A broken table: the allocator holds an id whose record has no list.
  InboundTransactions table;
  const auto live = add(table, rec(1), 10);
  auto orphan = table.transaction_id_allocator_for_testing().allocate(rec(2));
  ASSERT_TRUE(orphan);
  for (bool strict : {true, false}) {
    SCOPED_TRACE(strict);
    auto removed = strict ? table.drop_transaction(*orphan) : table.try_drop_transaction(*orphan).map([](bool) {});
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), LumerkAPIError::internal("record does not exist for transaction id"));
    EXPECT_TRUE(table.transaction_id_allocator().all_transaction_ids().contains(*orphan)) << "the id stays";
  }
  EXPECT_EQ(ids_of(table, rec(1)), std::vector<InboundTransactionId>{live});
  EXPECT_EQ(table.transaction_count(), 1u);
}

TEST(InboundTransactions, CountsFollowEveryChange) {
  InboundTransactions table;
  const auto a = from_node(0x70), b = from_route(0x70), c = from_node(0x71);
  // The same bytes as a node id and as a route key are two origins.
  ASSERT_FALSE(a == b);
  auto expect_counts = [&](std::size_t na, std::size_t nb, std::size_t nc) {
    EXPECT_EQ(table.origin_transaction_count(a), na);
    EXPECT_EQ(table.origin_transaction_count(b), nb);
    EXPECT_EQ(table.origin_transaction_count(c), nc);
    EXPECT_EQ(table.transaction_count(), na + nb + nc);
  };
  const auto a1 = add(table, rec(1), 100, a);
  const auto a2 = add(table, rec(2), 200, a);
  const auto b1 = add(table, rec(1), 100, b);
  add(table, rec(3), 300, c);
  expect_counts(2, 1, 1);
  ASSERT_TRUE(table.drop_transaction(a1));
  expect_counts(1, 1, 1);
  ASSERT_EQ(table.try_drop_transaction(b1), true);
  expect_counts(1, 0, 1);
  ASSERT_EQ(table.try_drop_transaction(b1), false);
  expect_counts(1, 0, 1);
  table.drop_expired_transactions(200, "test");  // a2 goes, c's stays
  expect_counts(0, 0, 1);
  EXPECT_EQ(table.drop_transaction(a2).error(), LumerkAPIError::internal("transaction id does not exist"));
  table.drop_expired_transactions(300, "test");
  expect_counts(0, 0, 0);
  expect_consistent(table);
}

TEST(InboundTransactions, ExpiryAtItsBoundary) {
  log::ScopedCapture capture;
  constexpr Timestamp now = 5'000'000;
  InboundTransactions table;
  const auto due = add(table, rec(1), now);           // dropped: expiration == now
  const auto ended = add(table, rec(2), now - 1);     // dropped with its marker
  const auto kept = add(table, rec(2), now + 1);      // a microsecond later: kept
  const auto only = add(table, rec(3), now - 1'000);  // the record's only one
  ASSERT_TRUE(table.record_transactions_get(rec(2))->lock_for(ended));

  table.drop_expired_transactions(now, "test");

  EXPECT_EQ(table.record_transactions_get(rec(1)), nullptr);
  EXPECT_EQ(table.record_transactions_get(rec(3)), nullptr);
  EXPECT_EQ(ids_of(table, rec(2)), std::vector<InboundTransactionId>{kept});
  EXPECT_EQ(table.record_transactions_get(rec(2))->lock, std::nullopt) << "the ended one's marker goes with it";
  for (auto gone : {due, ended, only}) {
    EXPECT_FALSE(table.transaction_id_allocator().all_transaction_ids().contains(gone));
    EXPECT_EQ(table.try_drop_transaction(gone), false) << "a later command sees an unknown id";
  }
  expect_consistent(table);
  std::size_t dropped_lines = 0;
  for (const auto& r : capture->matching(log::Level::Debug, "stor"))
    dropped_lines += r.message.starts_with("dropped expired transaction: ");
  EXPECT_EQ(dropped_lines, 3u);
  EXPECT_TRUE(capture->matching(log::Level::Error).empty());
}

TEST(InboundTransactions, ExpiryOfAnIdTheAllocatorLost) {
  log::ScopedCapture capture;
  InboundTransactions table;
  const auto lost = add(table, rec(1), 10, from_node(0x70));
  const auto other = add(table, rec(1), 10, from_node(0x71));
  ASSERT_TRUE(table.transaction_id_allocator_for_testing().release(lost));

  table.drop_expired_transactions(10, "test");

  EXPECT_EQ(table.record_transactions_get(rec(1)), nullptr) << "dropped all the same";
  EXPECT_FALSE(table.transaction_id_allocator().all_transaction_ids().contains(other));
  EXPECT_EQ(table.transaction_count(), 0u);
  EXPECT_EQ(table.origin_transaction_count(from_node(0x70)), 0u);
  const auto errors = capture->matching(log::Level::Error, "stor");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].message.starts_with("error in drop_expired_transactions: "));
  EXPECT_NE(errors[0].message.find("freeing non-existent inbound transaction id"), std::string::npos);
}

TEST(InboundTransaction, ChangedSubkeys) {
  InboundTransaction t{1, 10, typed<MemberId>(0x33, 32), from_node(0x70), desc(), nullptr, {}};
  auto v1 = std::make_shared<const SignedValueData>(*value(1, 4, 0x01).signed_value_data);
  auto v2 = std::make_shared<const SignedValueData>(*value(2, 4, 0x02).signed_value_data);
  std::weak_ptr<const SignedValueData> first = v1;

  t.clear_changed_subkey(3);  // never set
  EXPECT_TRUE(t.changed_subkeys.empty());

  t.set_changed_subkey(3, v1);
  v1.reset();
  t.set_changed_subkey(3, v2);
  ASSERT_EQ(t.changed_subkeys.size(), 1u);
  EXPECT_EQ(t.changed_subkeys.at(3), v2) << "the second set is kept";
  EXPECT_TRUE(first.expired()) << "the replaced value is released";

  t.set_changed_subkey(5, v2);
  t.clear_changed_subkey(4);  // not set: nothing changes
  EXPECT_EQ(t.changed_subkeys.size(), 2u);
  t.clear_changed_subkey(3);
  EXPECT_EQ(t.changed_subkeys.count(3), 0u) << "set then clear leaves none";
  EXPECT_EQ(t.changed_subkeys.count(5), 1u);
}

}  // namespace
}  // namespace lumerk::inbound_transactions_test
