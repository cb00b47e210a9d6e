// Write transactions: all or nothing, invisible until committed, their
// errors, the drop check and the commit lock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "lumerk_core/table_store/tests/table_fixture.h"

namespace lumerk::transaction_test {
namespace {

using namespace tstest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using TransactionTest = TableFixture;

std::optional<std::string> load_text(Runtime& rt, const TableDB& t, uint32_t col, std::string_view key) {
  auto v = rt.block_on(t.load(col, b(key))).value();
  if (!v) return std::nullopt;
  return str(*v);
}

TEST_F(TransactionTest, CommitAppliesEverythingInOrder) {
  TableDB t = make(true, 3);
  ASSERT_TRUE(rt_.block_on(t.store(0, b("gone"), b("old"))));
  auto tx = t.begin_transaction();
  ASSERT_TRUE(rt_.block_on(tx.store(0, b("a"), b("first"))));
  ASSERT_TRUE(rt_.block_on(tx.store(0, b("a"), b("second"))));
  ASSERT_TRUE(rt_.block_on(tx.store(2, b("b"), b("x"))));
  ASSERT_TRUE(rt_.block_on(tx.store(1, b("c"), b("y"))));
  ASSERT_TRUE(rt_.block_on(tx.delete_key(1, b("c"))));
  ASSERT_TRUE(rt_.block_on(tx.delete_key(0, b("gone"))));
  EXPECT_THAT(tx.debug_text(), ::testing::EndsWith("inner: TableDBTransactionInner(len=6) }"));

  // Pending writes are invisible, even to the writer.
  EXPECT_EQ(load_text(rt_, t, 0, "a"), std::nullopt);
  EXPECT_EQ(load_text(rt_, t, 0, "gone"), "old");
  ASSERT_TRUE(rt_.block_on(std::move(tx).commit()));
  EXPECT_EQ(load_text(rt_, t, 0, "a"), "second");
  EXPECT_EQ(load_text(rt_, t, 2, "b"), "x");
  EXPECT_EQ(load_text(rt_, t, 1, "c"), std::nullopt);
  EXPECT_EQ(load_text(rt_, t, 0, "gone"), std::nullopt);
}

TEST_F(TransactionTest, Errors) {
  TableDB t = make(true, 3);
  log::ScopedCapture capture;
  auto tx = t.begin_transaction();
  auto other = tx;  // a second reference to the same transaction
  EXPECT_EQ(rt_.block_on(tx.store(3, b("k"), b("v"))).error().to_string(),
            "Generic: Column exceeds opened column count 3 >= 3");
  EXPECT_EQ(rt_.block_on(tx.delete_key(3, b("k"))).error().to_string(),
            "Generic: Column exceeds opened column count 3 >= 3");
  ASSERT_TRUE(rt_.block_on(tx.store(0, b("k"), b("v"))));
  ASSERT_TRUE(rt_.block_on(std::move(tx).commit()));  // the earlier store is still in it
  EXPECT_EQ(load_text(rt_, t, 0, "k"), "v");

  struct Case {
    const char* what;
    APIResult<void> result;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"store", rt_.block_on(other.store(0, b("x"), b("y"))), "store failed, transaction already completed"},
      {"delete", rt_.block_on(other.delete_key(0, b("x"))), "delete failed, transaction already completed"},
      {"store_json", rt_.block_on(other.store_json(0, b("x"), 5u)), "store failed, transaction already completed"},
      {"commit", rt_.block_on(std::move(other).commit()), "transaction already completed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().variant(), LumerkAPIError::Variant::Generic);
    EXPECT_EQ(c.result.error().message(), c.message);
  }
  EXPECT_EQ(load_text(rt_, t, 0, "x"), std::nullopt);
  EXPECT_THAT(messages(capture.sink(), log::Level::Error), IsEmpty());
}

TEST_F(TransactionTest, EmptyCommitRollbackAndDrop) {
  TableDB t = make(true);
  log::ScopedCapture capture;
  // Empty: succeeds without the commit lock, even while another holds it.
  auto held = rt_.block_on(t.unlocked_inner()->commit_lock.lock_owned());
  EXPECT_TRUE(rt_.block_on(t.begin_transaction().commit()));
  { auto released = std::move(held); }

  auto rolled = t.begin_transaction();
  ASSERT_TRUE(rt_.block_on(rolled.store(0, b("r"), b("v"))));
  std::move(rolled).rollback();
  EXPECT_EQ(load_text(rt_, t, 0, "r"), std::nullopt);
  EXPECT_THAT(messages(capture.sink(), log::Level::Error), IsEmpty());

  {
    auto dropped = t.begin_transaction();
    ASSERT_TRUE(rt_.block_on(dropped.store(0, b("d"), b("v"))));
  }
  EXPECT_EQ(load_text(rt_, t, 0, "d"), std::nullopt);
  auto errors = capture.sink().matching(log::Level::Error, "tstore");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "Dropped transaction without commit or rollback");
  ASSERT_NE(errors[0].field("__LUMERK_LOG_KEY"), nullptr);
  EXPECT_EQ(*errors[0].field("__LUMERK_LOG_KEY"), "key-1");
}

TEST_F(TransactionTest, FailedWriteLosesTheBatchAndFreesTheLock) {
  // A handle that claims a column the database does not have: the write of
  // a batch touching it fails as a whole.
  TableDB two = make(true, 2);
  auto three = rt_.block_on(TableDB::from_unlocked_inner(two.unlocked_inner(), 3)).value();
  log::ScopedCapture capture;
  auto tx = three.begin_transaction();
  ASSERT_TRUE(rt_.block_on(tx.store(0, b("a"), b("v"))));
  ASSERT_TRUE(rt_.block_on(tx.store(2, b("b"), b("v"))));
  auto committed = rt_.block_on(std::move(tx).commit());
  ASSERT_FALSE(committed);
  EXPECT_THAT(std::string(committed.error().message()),
              StartsWith("commit failed, transaction lost: TransactionError { error: "));
  EXPECT_EQ(load_text(rt_, two, 0, "a"), std::nullopt);
  EXPECT_TRUE(any_starts_with(messages(capture.sink(), log::Level::Error), "commit failed, transaction lost: "));

  auto next = two.begin_transaction();
  ASSERT_TRUE(rt_.block_on(next.store(0, b("a"), b("v"))));
  EXPECT_TRUE(rt_.block_on(std::move(next).commit()));
  EXPECT_EQ(load_text(rt_, two, 0, "a"), "v");
}

TEST_F(TransactionTest, SlowCommitLockIsReported) {
  TableDB t = make(true);
  log::ScopedCapture capture;
  auto held = rt_.block_on(t.unlocked_inner()->commit_lock.lock_owned());
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto released = std::move(held);
  });
  auto tx = t.begin_transaction();
  ASSERT_TRUE(rt_.block_on(tx.store(0, b("k"), b("v"))));
  EXPECT_TRUE(rt_.block_on(std::move(tx).commit()));
  release.join();
  EXPECT_EQ(load_text(rt_, t, 0, "k"), "v");
  auto lines = messages(capture.sink(), log::Level::Debug);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "TableDBTransaction(storage-name)::commit lock: Duration limit exceeded: 200.000ms");
  EXPECT_THAT(lines[1], StartsWith("TableDBTransaction(storage-name)::commit lock: Excessive duration: "));
}

}  // namespace
}  // namespace lumerk::transaction_test
