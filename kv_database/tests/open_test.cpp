#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "kv_database/tests/kv_test_support.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk::open_test {
namespace {

using kvtest::RawDb;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class KvOpen : public kvtest::KvTest {
 protected:
  std::vector<std::string> tables() {
    RawDb raw(path());
    return raw.column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  }
  std::string control_columns() {
    RawDb raw(path());
    return raw.one("SELECT value FROM control WHERE key = 'columns'");
  }
};

TEST_F(KvOpen, NewFileGetsControlColumnTablesAndSettings) {
  auto db = open(3);
  EXPECT_THAT(tables(), ElementsAre("column_0", "column_1", "column_2", "control", "sqlite_sequence"));
  EXPECT_EQ(control_columns(), "3");
  EXPECT_EQ(db.stored_column_count(), 3u);
  RawDb raw(path());
  EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.one("PRAGMA auto_vacuum"), "0");
  EXPECT_EQ(raw.one("SELECT typeof(value) FROM control"), "text");
}

TEST_F(KvOpen, ColumnsGrowButNeverShrink) {
  ASSERT_TRUE(write(open(3), kvtest::batch({kvtest::ins(2, "k", "v")})));

  auto two = open(2);
  EXPECT_THAT(tables(), ElementsAre("column_0", "column_1", "column_2", "control", "sqlite_sequence"));
  EXPECT_EQ(control_columns(), "3");
  EXPECT_EQ(two.stored_column_count(), 3u);
  EXPECT_EQ(get(two, 2, "k").error(), IoError::other(DatabaseError::invalid_column_index(2)));
  auto failed = write(two, kvtest::batch({kvtest::ins(2, "k", "w")}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().error.cause, DatabaseError::invalid_column_index(2));

  auto five = open(5);
  EXPECT_THAT(tables(),
              ElementsAre("column_0", "column_1", "column_2", "column_3", "column_4", "control", "sqlite_sequence"));
  EXPECT_EQ(control_columns(), "5");
  EXPECT_EQ(five.stored_column_count(), 5u);
  EXPECT_EQ(value(five, 2, "k"), "v");
  EXPECT_TRUE(write(five, kvtest::batch({kvtest::ins(4, "k4", "v4")})));
  EXPECT_EQ(value(five, 4, "k4"), "v4");
}

TEST_F(KvOpen, DamagedOrMissingControlValueCountsAsZero) {
  struct Case {
    std::string sql_value;  // the stored value, as an SQL literal; empty: no row
    uint32_t stored;
  } cases[] = {
      {"'3'", 3},
      {"'+7'", 7},
      {"''", 0},
      {"'x'", 0},
      {"'-1'", 0},
      {"'4294967296'", 0},
      {"7", 7} /* TEXT affinity stores it as "7" */,
      {"x'37'", 0},
      {"NULL", 0},
      {"", 0},
  };
  auto db = open(1);
  for (const auto& c : cases) {
    {
      RawDb raw(path());
      ASSERT_EQ(raw.exec("DELETE FROM control"), SQLITE_OK);
      if (!c.sql_value.empty())
        ASSERT_EQ(raw.exec("INSERT INTO control (key, value) VALUES ('columns', " + c.sql_value + ")"), SQLITE_OK);
    }
    EXPECT_EQ(db.stored_column_count(), c.stored) << c.sql_value;
  }
  // Opening over an entry that reads as 0 writes the count being opened.
  {
    RawDb raw(path());
    ASSERT_EQ(raw.exec("UPDATE control SET value = 'x'"), SQLITE_OK);
  }
  EXPECT_EQ(open(2).stored_column_count(), 2u);
  EXPECT_EQ(control_columns(), "2");
}

TEST_F(KvOpen, ZeroConnectionsOpensOneAndSeveralConnectionsShareTheFile) {
  KeyValueDatabaseConfig zero;
  zero.connections = 0;
  auto db = open(1, zero);
  ASSERT_TRUE(write(db, kvtest::batch({kvtest::ins(0, "a", "1")})));
  EXPECT_EQ(value(db, 0, "a"), "1");

  KeyValueDatabaseConfig three;
  three.connections = 3;
  auto many = open(1, three, "many.sqlite");
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(write(many, kvtest::batch({kvtest::ins(0, std::to_string(i), "x")})));
  }
  for (int i = 0; i < 6; ++i) EXPECT_EQ(value(many, 0, std::to_string(i)), "x");
  EXPECT_EQ(keys(many, 0)->size(), 6u);
}

// Every connection gets the set-up, so a prefix delete matches case-sensitively
// whichever connection runs it.
TEST_F(KvOpen, EveryConnectionMatchesPrefixesCaseSensitively) {
  KeyValueDatabaseConfig config;
  config.connections = 3;
  auto db = open(1, config);
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(write(db, kvtest::batch({kvtest::ins(0, "abc", "lower"), kvtest::ins(0, "ABC", "upper"),
                                         kvtest::del_prefix(0, "abc")})));
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(value(db, 0, "ABC"), "upper");
    EXPECT_EQ(value(db, 0, "abc"), "<absent>");
  }
}

TEST_F(KvOpen, AutoVacuumModeIsAlignedOnlyWhenItDiffers) {
  KeyValueDatabaseConfig incremental{.vacuum_mode = VacuumMode::Incremental};
  // A fresh connection each time: SQLite connections keep the mode they read.
  auto pragma = [&](const std::string& name) { return RawDb(path()).one("PRAGMA " + name); };
  {
    auto db = open(1, incremental, "new.sqlite");
    EXPECT_EQ(RawDb(path("new.sqlite")).one("PRAGMA auto_vacuum"), "2");
  }

  // A file with free pages: only a VACUUM would drop them.
  {
    auto db = open(2);
    DBTransaction fill;
    for (int i = 0; i < 200; ++i) fill.put(0, as_bytes(std::to_string(i)), ByteBuffer(1000, 7));
    fill.put(1, as_bytes("kept"), as_bytes("yes"));
    ASSERT_TRUE(write(db, std::move(fill)));
    ASSERT_TRUE(write(db, kvtest::batch({kvtest::del_prefix(0, "")})));
  }
  const std::string free_pages = pragma("freelist_count");
  EXPECT_NE(free_pages, "0");
  { auto db = open(2); }
  EXPECT_EQ(pragma("freelist_count"), free_pages) << "opened without VACUUM";

  {
    auto db = open(2, incremental);
    EXPECT_EQ(value(db, 1, "kept"), "yes");
  }
  EXPECT_EQ(pragma("auto_vacuum"), "2");
  EXPECT_EQ(pragma("freelist_count"), "0");

  { auto db = open(2, KeyValueDatabaseConfig{.vacuum_mode = VacuumMode::Full}); }
  EXPECT_EQ(pragma("auto_vacuum"), "0");
  EXPECT_EQ(RawDb(path()).one("SELECT count(*) FROM column_1"), "1");
}

TEST_F(KvOpen, SqliteCommandLineToolReadsTheFile) {
  { auto db = open(2); }
  auto run = [](const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return std::string("<popen failed>");
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
  };
  EXPECT_EQ(run("sqlite3 '" + path() + "' .tables"), "column_0  column_1  control \n");
  EXPECT_EQ(run("sqlite3 '" + path() + "' \"SELECT key, value FROM control\""), "columns|2\n");
}

TEST_F(KvOpen, OpenFailuresAreErrorsOfKindOther) {
  auto missing_dir = KeyValueDatabase::open(path("no/such/dir.sqlite"), {});
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().kind, DatabaseIoErrorKind::Other);
  ASSERT_TRUE(missing_dir.error().cause);
  EXPECT_EQ(missing_dir.error().cause->code, DatabaseError::Code::Sqlite);
  EXPECT_EQ(missing_dir.error().cause->sqlite_code & 0xFF, SQLITE_CANTOPEN);

  {
    FILE* f = fopen(path("junk.sqlite").c_str(), "w");
    fputs("this is not a database file, it only looks like one to a careless reader", f);
    fclose(f);
  }
  auto junk = KeyValueDatabase::open(path("junk.sqlite"), {});
  ASSERT_FALSE(junk);
  ASSERT_TRUE(junk.error().cause);
  EXPECT_EQ(junk.error().cause->sqlite_code, SQLITE_NOTADB);
}

TEST_F(KvOpen, ZeroColumnsAndBlockingOnTheRuntimeAreBrokenInvariants) {
  try {
    (void)KeyValueDatabase::config_with_columns({}, 0);
    ADD_FAILURE() << "no fault";
  } catch (const FatalFault& f) {
    EXPECT_EQ(f.message(), "the number of columns must not be zero");
  }
  try {
    (void)KeyValueDatabase::open(path(), KeyValueDatabaseConfig{.columns = 0});
    ADD_FAILURE() << "no fault";
  } catch (const FatalFault& f) {
    EXPECT_EQ(f.message(), "number of columns must be >= 1");
  }
  auto db = open(1);
  auto on_runtime = [](KeyValueDatabase db) -> Awaitable<void> {
    (void)db.stored_column_count();
    co_return;
  };
  EXPECT_THROW(rt_.block_on(on_runtime(db)), FatalFault);
  // Through the blocking pool it is fine.
  auto via_pool = [](KeyValueDatabase db) -> Awaitable<Result<uint32_t, IoError>> {
    auto count = [db] { return db.stored_column_count(); };
    auto op = run_blocking("stored column count", std::move(count));
    co_return co_await std::move(op);
  };
  EXPECT_EQ(rt_.block_on(via_pool(db)), 1u);
}

}  // namespace
}  // namespace lumerk::open_test
