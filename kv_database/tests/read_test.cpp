#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kv_database/tests/kv_test_support.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::read_test {
namespace {

using kvtest::b;
using kvtest::batch;
using kvtest::ins;
using kvtest::RawDb;
using ::testing::UnorderedElementsAre;

using KvRead = kvtest::KvTest;

// Starts writing 50,000 keys ("0" … "49999", each "v") and yields once: on a
// one-thread runtime the write runs, and queues its batch on the worker,
// before the caller goes on.
Awaitable<MustJoinHandle<Result<void, DBTransactionError>>> queue_big_batch(KeyValueDatabase db) {
  DBTransaction big;
  for (int i = 0; i < 50000; ++i) big.put(0, as_bytes(std::to_string(i)), as_bytes("v"));
  auto writing = spawn("big batch", db.write(std::move(big)));
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return writing;
}

TEST_F(KvRead, AbsentKeyEmptyValueAndEmptyKey) {
  auto db = open(1);
  EXPECT_EQ(get(db, 0, "never").value(), std::nullopt);
  ASSERT_TRUE(write(db, batch({ins(0, "", "empty key"), ins(0, "e", "")})));
  EXPECT_EQ(value(db, 0, ""), "empty key");
  EXPECT_EQ(get(db, 0, "e").value(), std::optional<ByteBuffer>(ByteBuffer{}));
  EXPECT_THAT(keys(db, 0).value(), UnorderedElementsAre(ByteBuffer{}, b("e")));
  RawDb raw(path());
  EXPECT_EQ(raw.one("SELECT typeof(value) FROM column_0 WHERE key = 'e'"), "blob");
  EXPECT_EQ(raw.one("SELECT typeof(key) FROM column_0 WHERE value = CAST('empty key' AS BLOB)"), "text");
}

TEST_F(KvRead, ColumnOutOfRangeFailsWithoutReachingTheConnection) {
  auto db = open(3);
  EXPECT_EQ(get(db, 3, "k").error(), IoError::other(DatabaseError::invalid_column_index(3)));
  EXPECT_EQ(get(db, UINT32_MAX, "k").error(), IoError::other(DatabaseError::invalid_column_index(UINT32_MAX)));
  auto listed = keys(db, 3);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), IoError::not_found());
  EXPECT_EQ(listed.error().to_string(), "entity not found");
  EXPECT_FALSE(listed.error().cause);
}

TEST_F(KvRead, StoredValueThatIsNoBlobFailsGet) {
  auto db = open(1);
  {
    RawDb raw(path());
    ASSERT_EQ(raw.exec("INSERT INTO column_0 (key, value) VALUES ('null', NULL), ('text', 'abc'), "
                       "('int', 5), ('real', 1.5), ('blob', x'00')"),
              SQLITE_OK);
  }
  for (const char* k : {"null", "text", "int", "real"}) {
    auto r = get(db, 0, k);
    ASSERT_FALSE(r) << k;
    EXPECT_EQ(r.error(), IoError::other(DatabaseError::of(DatabaseError::Code::InvalidColumnType))) << k;
  }
  EXPECT_EQ(get(db, 0, "blob").value(), std::optional<ByteBuffer>(ByteBuffer{0}));
}

TEST_F(KvRead, ListingFailsWholeOnAForeignKeyText) {
  struct Case {
    std::string key_sql;
    IoError error;
  } cases[] = {
      {"'x$4'", IoError::other(std::string("SQLite row get column 0 text convert error: ()"))},
      {"'$G0'", IoError::other(std::string("SQLite row get column 0 text convert error: ()"))},
      {"'$'", IoError::other(std::string("SQLite row get column 0 text convert error: ()"))},
      {"x'6b'", IoError::other(DatabaseError::of(DatabaseError::Code::InvalidColumnType))},
      {"CAST(x'C328' AS TEXT)", IoError::other(DatabaseError::of(DatabaseError::Code::Utf8))},
  };
  auto db = open(1);
  ASSERT_TRUE(write(db, batch({ins(0, "good", "1")})));
  for (const auto& c : cases) {
    RawDb raw(path());
    ASSERT_EQ(raw.exec("INSERT INTO column_0 (key, value) VALUES (" + c.key_sql + ", x'00')"), SQLITE_OK);
    auto r = keys(db, 0);
    ASSERT_FALSE(r) << c.key_sql;
    EXPECT_EQ(r.error(), c.error) << c.key_sql;
    ASSERT_EQ(raw.exec("DELETE FROM column_0 WHERE key <> 'good'"), SQLITE_OK);
  }
  EXPECT_THAT(keys(db, 0).value(), UnorderedElementsAre(b("good")));
}

TEST_F(KvRead, ListingReturnsEveryKeyOnceInAnyOrder) {
  auto db = open(2);
  EXPECT_TRUE(keys(db, 1).value().empty());
  ASSERT_TRUE(write(db, batch({ins(1, "b", "1"), ins(1, "a", "2"), ins(1, "c", "3"), ins(1, "a", "4")})));
  EXPECT_THAT(keys(db, 1).value(), UnorderedElementsAre(b("b"), b("a"), b("c")));
  EXPECT_TRUE(keys(db, 0).value().empty());
}

// An abandoned listing still runs; work sent after it on the same connection
// runs after it, and the handle stays usable.
TEST_F(KvRead, AbandonedListingLeavesTheDatabaseUsable) {
  auto db = open(1);
  auto scenario = [](KeyValueDatabase db) -> Awaitable<std::string> {
    // The listing waits behind the batch when its deadline abandons it.
    auto queuing = queue_big_batch(db);
    auto writing = co_await std::move(queuing);
    auto listing = co_await timeout(0, db.get_keys(0));
    auto written = co_await writing.join();
    DBTransaction one;
    one.put(0, as_bytes("after"), as_bytes("x"));
    auto second = co_await db.write(std::move(one));
    auto listed = co_await db.get_keys(0);
    co_return fmt::format("{} {} {} {}", listing.has_value() ? "listed" : "abandoned", written.has_value(),
                          second.has_value(), listed ? listed->size() : 0);
  };
  Runtime one_thread(1, 1);
  EXPECT_EQ(one_thread.block_on(scenario(db)), "abandoned true true 50001");
}

// A read started while a change is still queued waits for it, as it would
// behind the change on one connection: it sees the change, never the file
// before it.
TEST_F(KvRead, ReadStartedAfterAQueuedWriteSeesIt) {
  auto db = open(1);
  auto scenario = [](KeyValueDatabase db) -> Awaitable<std::string> {
    auto queuing = queue_big_batch(db);
    auto writing = co_await std::move(queuing);
    auto reading = db.get(0, as_bytes("49999"));
    auto last = co_await std::move(reading);
    auto written = co_await writing.join();
    co_return fmt::format("{} {}", last && *last ? kvtest::str(**last) : "<absent>", written.has_value());
  };
  Runtime one_thread(1, 1);
  EXPECT_EQ(one_thread.block_on(scenario(db)), "v true");
}

// Callers on several threads each read back what they just wrote, while the
// others write: every read sees its caller's own latest write.
TEST_F(KvRead, EveryCallerReadsItsOwnLatestWriteAmidOthers) {
  KeyValueDatabaseConfig config;
  config.connections = 2;
  auto db = open(1, config);
  auto caller = [](KeyValueDatabase db, int id) -> Awaitable<int> {
    int mismatches = 0;
    const std::string key = "caller-" + std::to_string(id);
    for (int round = 0; round < 40; ++round) {
      DBTransaction tx;
      tx.put(0, as_bytes(key), as_bytes(std::to_string(round)));
      auto writing = db.write(std::move(tx));
      auto written = co_await std::move(writing);
      if (!written) ++mismatches;
      for (int again = 0; again < 3; ++again) {
        auto reading = db.get(0, as_bytes(key));
        auto got = co_await std::move(reading);
        if (!got || !*got || kvtest::str(**got) != std::to_string(round)) ++mismatches;
      }
    }
    co_return mismatches;
  };
  auto all = [&]() -> Awaitable<int> {
    std::vector<MustJoinHandle<int>> tasks;
    for (int id = 0; id < 8; ++id) tasks.push_back(spawn("caller", caller(db, id)));
    int mismatches = 0;
    for (auto& t : tasks) {
      auto joining = t.join();
      mismatches += co_await std::move(joining);
    }
    co_return mismatches;
  };
  Runtime four_threads(4, 1);
  EXPECT_EQ(four_threads.block_on(all()), 0);
}

}  // namespace
}  // namespace lumerk::read_test
