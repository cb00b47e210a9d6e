#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "kv_database/tests/kv_test_support.h"

namespace lumerk::write_test {
namespace {

using kvtest::batch;
using kvtest::del;
using kvtest::del_prefix;
using kvtest::ins;
using kvtest::RawDb;
using ::testing::UnorderedElementsAreArray;

class KvWrite : public kvtest::KvTest {
 protected:
  std::vector<std::string> key_texts(const KeyValueDatabase& db, uint32_t col) {
    std::vector<std::string> out;
    auto listed = keys(db, col);
    for (auto& k : listed.value()) out.push_back(kvtest::str(k));
    return out;
  }
};

TEST_F(KvWrite, OperationsOnOneKeyApplyInListOrder) {
  auto db = open(1);
  ASSERT_TRUE(write(db, batch({ins(0, "a", "1"), del(0, "a")})));
  EXPECT_EQ(value(db, 0, "a"), "<absent>");
  ASSERT_TRUE(write(db, batch({del(0, "b"), ins(0, "b", "1")})));
  EXPECT_EQ(value(db, 0, "b"), "1");
  ASSERT_TRUE(write(db, batch({ins(0, "b", "2"), ins(0, "b", "3")})));
  EXPECT_EQ(value(db, 0, "b"), "3");
  ASSERT_TRUE(write(db, batch({})));
  EXPECT_EQ(value(db, 0, "b"), "3");
}

TEST_F(KvWrite, FailingOperationLeavesTheWholeBatchUnapplied) {
  auto db = open(2);
  ASSERT_TRUE(write(db, batch({ins(0, "old", "before")})));
  auto tx = batch({ins(0, "old", "after"), ins(1, "new", "x"), ins(5, "c", "y"), del(0, "old")});
  const DBTransaction sent = tx;
  auto r = write(db, std::move(tx));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error, IoError::other(DatabaseError::invalid_column_index(5)));
  EXPECT_EQ(r.error().error.to_string(), "invalid column index: 5");
  EXPECT_EQ(r.error().transaction.ops, sent.ops);
  EXPECT_EQ(value(db, 0, "old"), "before");
  EXPECT_EQ(value(db, 1, "new"), "<absent>");
  // The connection is not left inside the failed transaction.
  ASSERT_TRUE(write(db, batch({ins(1, "new", "later")})));
  RawDb raw(path());
  EXPECT_EQ(raw.one("SELECT value FROM column_1 WHERE key = 'new'"), "later");
}

TEST_F(KvWrite, BusyDatabaseFailsTheBatchAndRollsItBack) {
  auto db = open(1);
  RawDb other(path());
  ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), SQLITE_OK);
  auto r = write(db, batch({ins(0, "a", "1"), ins(0, "b", "2")}));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().error.cause);
  EXPECT_EQ(r.error().error.cause->sqlite_code & 0xFF, SQLITE_BUSY);
  EXPECT_EQ(r.error().transaction.ops.size(), 2u);
  ASSERT_EQ(other.exec("COMMIT"), SQLITE_OK);
  ASSERT_TRUE(write(db, batch({ins(0, "b", "2")})));
  EXPECT_EQ(value(db, 0, "a"), "<absent>");
  EXPECT_EQ(value(db, 0, "b"), "2");
}

TEST_F(KvWrite, DeletePrefixMatchesPrefixBytesExactly) {
  const std::vector<std::string> all = {"ab",  "abc", "aB",  "ABC",  "b",   "a",  "ax", "a%",
                                        "a%x", "a_b", "axb", "a\\b", "a\\", "$x", "x$"};
  struct Case {
    std::string prefix;
    std::vector<std::string> removed;
  } cases[] = {
      {"ab", {"ab", "abc"}},
      {"aB", {"aB"}},
      {"a%", {"a%", "a%x"}},
      {"a_", {"a_b"}},
      {"a\\", {"a\\b", "a\\"}},
      {"$", {"$x"}},
      {"zz", {}},
      {"", all},
  };
  auto db = open(1);
  for (const auto& c : cases) {
    DBTransaction fill;
    for (const auto& k : all) fill.put(0, as_bytes(k), as_bytes("v"));
    ASSERT_TRUE(write(db, std::move(fill)));
    ASSERT_TRUE(write(db, batch({del_prefix(0, c.prefix)})));
    std::vector<std::string> left;
    for (const auto& k : all)
      if (std::find(c.removed.begin(), c.removed.end(), k) == c.removed.end()) left.push_back(k);
    EXPECT_THAT(key_texts(db, 0), UnorderedElementsAreArray(left)) << "prefix " << c.prefix;
  }
}

TEST_F(KvWrite, BinaryKeysAndValuesRoundTrip) {
  auto db = open(1);
  const ByteBuffer key = {0x00, 0x24, 0xFF, 0x25, 0x5F, 0x0A};
  const ByteBuffer value(70000, 0xAB);
  DBTransaction tx;
  tx.put(0, key, value);
  tx.put(0, ByteBuffer{0x00}, ByteBuffer{0x00});
  ASSERT_TRUE(write(db, std::move(tx)));
  EXPECT_EQ(rt_.block_on(db.get(0, key)).value(), value);
  EXPECT_EQ(rt_.block_on(db.get(0, ByteBuffer{0x00})).value(), ByteBuffer{0x00});
  // A prefix of binary bytes, with the LIKE characters "%" and "_" in it.
  ASSERT_TRUE(write(db, batch({DBTransactionOp::DeletePrefix{0, {0x00, 0x24, 0xFF, 0x25, 0x5F}}})));
  EXPECT_EQ(rt_.block_on(db.get(0, key)).value(), std::nullopt);
  EXPECT_EQ(rt_.block_on(db.get(0, ByteBuffer{0x00})).value(), ByteBuffer{0x00});
}

TEST_F(KvWrite, DeleteKeyReturnsTheOldValueOnce) {
  auto db = open(2);
  ASSERT_TRUE(write(db, batch({ins(1, "k", "old"), ins(1, "empty", "")})));
  EXPECT_EQ(db.delete_key(1, as_bytes("k")).value(), std::optional<ByteBuffer>(kvtest::b("old")));
  EXPECT_EQ(db.delete_key(1, as_bytes("k")).value(), std::optional<ByteBuffer>());
  EXPECT_EQ(db.delete_key(1, as_bytes("empty")).value(), std::optional<ByteBuffer>(ByteBuffer{}));
  EXPECT_EQ(db.delete_key(0, as_bytes("never")).value(), std::optional<ByteBuffer>());
  EXPECT_EQ(db.delete_key(2, as_bytes("k")).error(), IoError::other(DatabaseError::invalid_column_index(2)));
  RawDb raw(path());
  EXPECT_EQ(raw.one("SELECT count(*) FROM column_1"), "0");
}

TEST_F(KvWrite, CleanupTruncatesTheLogInEveryVacuumMode) {
  for (auto mode : {VacuumMode::CheckpointOnly, VacuumMode::Incremental, VacuumMode::Full}) {
    const std::string name = "mode" + std::to_string(static_cast<int>(mode)) + ".sqlite";
    auto db = open(1, KeyValueDatabaseConfig{.vacuum_mode = mode}, name);
    DBTransaction fill;
    for (int i = 0; i < 500; ++i) fill.put(0, as_bytes(std::to_string(i)), ByteBuffer(1000, 1));
    ASSERT_TRUE(write(db, std::move(fill)));
    ASSERT_TRUE(write(db, batch({del_prefix(0, "")})));
    const auto wal = path(name) + "-wal";
    EXPECT_GT(std::filesystem::file_size(wal), 0u);
    auto cleaned = rt_.block_on(db.cleanup());
    ASSERT_TRUE(cleaned) << cleaned.error().to_string() << " in mode " << static_cast<int>(mode);
    EXPECT_EQ(std::filesystem::file_size(wal), 0u);
    RawDb raw(path(name));
    // Only the vacuuming modes hand the freed pages back.
    if (mode == VacuumMode::CheckpointOnly)
      EXPECT_NE(raw.one("PRAGMA freelist_count"), "0");
    else
      EXPECT_EQ(raw.one("PRAGMA freelist_count"), "0");
  }
}

}  // namespace
}  // namespace lumerk::write_test
