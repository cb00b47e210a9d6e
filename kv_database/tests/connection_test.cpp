#include <gtest/gtest.h>

#include "kv_database/connection.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::connection_test {
namespace {

int prepared_count(sqlite3* db) {
  int n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr; s = sqlite3_next_stmt(db, s)) ++n;
  return n;
}

TEST(KvStatementCache, KeepsAtMostItsCapacityAndServesNestedUses) {
  lumerk::testing::TempDir dir;
  auto c = Connection::open((dir.path() / "c.sqlite").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).value();
  ASSERT_TRUE(c->execute("CREATE TABLE t (x)"));
  c->set_statement_cache_capacity(2);
  const std::string texts[] = {"SELECT 1", "SELECT 2", "SELECT 3", "SELECT 1", "SELECT count(*) FROM t"};
  for (const auto& sql : texts) {
    auto st = c->prepare_cached(sql);
    ASSERT_TRUE(st) << sql;
    EXPECT_EQ(st->step(), true);
  }
  EXPECT_EQ(prepared_count(c->handle()), 2);

  // The same text twice at once: two independent statements.
  auto insert = c->prepare_cached("INSERT INTO t VALUES (?)").value();
  {
    auto again = c->prepare_cached("INSERT INTO t VALUES (?)").value();
    ASSERT_TRUE(again.bind_text(1, "b"));
    ASSERT_TRUE(again.run_for_effect());
  }
  ASSERT_TRUE(insert.bind_text(1, "a"));
  ASSERT_TRUE(insert.run_for_effect());
  auto count = c->prepare_cached("SELECT count(*) FROM t").value();
  ASSERT_EQ(count.step(), true);
  EXPECT_EQ(sqlite3_column_int(count.get(), 0), 2);
  // A statement that yields a row is refused where none is expected.
  EXPECT_EQ(c->execute("SELECT 1").error(), DatabaseError::of(DatabaseError::Code::StatementReturnedRows));
  EXPECT_EQ(c->execute("SELECT ?").error(), DatabaseError::of(DatabaseError::Code::WrongNumberOfParameters));
  EXPECT_EQ(c->prepare_cached("SELEC nonsense").error().code, DatabaseError::Code::Sqlite);
}

}  // namespace
}  // namespace lumerk::connection_test
