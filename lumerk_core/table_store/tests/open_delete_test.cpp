// Opening, sharing, checking, wiping and deleting tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "lumerk_core/table_store/compression.h"
#include "lumerk_core/table_store/tests/table_store_test_support.h"

namespace lumerk::open_delete_test {
namespace {

using namespace tstest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class OpenDeleteTest : public ::testing::Test {
 protected:
  // Puts a key into the table's file that does not decode under any key
  // the store will have: after its nonce come three bytes, shorter than the
  // size every stored key starts with. (A longer key of foreign bytes
  // decrypts to random bytes, and those now and then decode.)
  void put_foreign_key(const TableDB& t, uint32_t col) {
    DBTransaction tx;
    tx.put(col, ByteBuffer(27, 0x5a), b("v"));
    ASSERT_TRUE(rt_.block_on(t.unlocked_inner()->database.write(std::move(tx))));
  }
  void touch(const fs::path& p) { std::ofstream(p) << "x"; }
  // The table files, without SQLite's WAL files (they come and go with the
  // connections).
  static std::vector<std::string> table_files(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& f : file_names(dir))
      if (!f.ends_with("-wal") && !f.ends_with("-shm")) out.push_back(f);
    return out;
  }

  Runtime rt_{2, 2};
  testing::TempDir dir_;
  LumerkConfig config_ = test_config(dir_.path());
};

TEST_F(OpenDeleteTest, SharedOpensAndColumnCounts) {
  Core core(rt_, config_);
  EXPECT_EQ(
      core.open("t", 0).error().to_string(),
      LumerkAPIError::invalid_argument("column count must be greater than zero", "column_count", "0").to_string());
  EXPECT_EQ(core.open("t", 1).error().variant(), LumerkAPIError::Variant::NotInitialized);
  ASSERT_TRUE(core.start());

  auto first = core.open("t", 2);
  ASSERT_TRUE(first);
  auto second = core.open("t", 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->unlocked_inner(), first->unlocked_inner());
  auto narrow = core.open("t", 1);
  ASSERT_TRUE(narrow);
  EXPECT_EQ(narrow->unlocked_inner(), first->unlocked_inner());
  EXPECT_EQ(rt_.block_on(narrow->load(1, b("k"))).error().message(), "Column exceeds opened column count 1 >= 1");
  EXPECT_EQ(core.open("t", 3).error().to_string(),
            "Generic: database must be closed before increasing column count 2 -> 3");

  // Once every handle is gone the next open makes a new shared state.
  ASSERT_TRUE(rt_.block_on(first->store(1, b("k"), b("v"))));
  first.value() = *core.open("u", 1);
  second.value() = first.value();
  narrow.value() = first.value();
  auto reopened = core.open("t", 1);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->opened_column_count(), 1u);
  // The file kept its two columns; this handle reaches only the first.
  EXPECT_EQ(rt_.block_on(reopened->database_column_count()).value(), 2u);
  EXPECT_FALSE(rt_.block_on(reopened->load(1, b("k"))));
  reopened = APIResult<TableDB>(err(LumerkAPIError::not_initialized()));
  auto wide = core.open("t", 2);
  EXPECT_EQ(str(rt_.block_on(wide->load(1, b("k"))).value().value()), "v");
}

TEST_F(OpenDeleteTest, KeyCheckWithWipeOffRefuses) {
  config_.table_store.wipe_on_invalid_device_encryption_key = false;
  Core core(rt_, config_);
  ASSERT_TRUE(core.start());
  std::string storage;
  {
    auto t = core.open("t", 3);
    ASSERT_TRUE(t);
    storage = t->table_name();
    ASSERT_TRUE(rt_.block_on(t->store(0, b("fine"), b("v"))));
    put_foreign_key(*t, 1);
    put_foreign_key(*t, 2);
  }
  log::ScopedCapture capture;
  auto again = core.open("t", 3);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().variant(), LumerkAPIError::Variant::NotInitialized);
  auto warnings = messages(capture.sink(), log::Level::Warn);
  ASSERT_EQ(warnings.size(), 4u);  // one per failing column from the listing, one per column from the check
  EXPECT_THAT(warnings[1],
              StartsWith("table t(" + storage + ") col 1: get_keys failed: Generic: idx=0 decompress failed"));
  EXPECT_THAT(warnings[3], StartsWith("table t(" + storage + ") col 2: get_keys failed: "));
  auto errors = messages(capture.sink(), log::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], StartsWith("table t(" + storage + ") has invalid encryption key (col 1 failed: "));
  EXPECT_THAT(errors[0],
              ::testing::EndsWith("; wipe_on_invalid_device_encryption_key=false, refusing to wipe namespace ''"));
  EXPECT_TRUE(fs::exists(core.table_dir() / storage));
  EXPECT_EQ(core.tstore().name_get("t").value(), storage);
}

TEST_F(OpenDeleteTest, WipeRemovesOnlyThisNamespacesFiles) {
  for (std::string ns : {"alice", ""}) {
    SCOPED_TRACE("namespace '" + ns + "'");
    testing::TempDir dir;
    LumerkConfig config = test_config(dir.path());
    config.namespace_ = ns;
    Core core(rt_, config);
    ASSERT_TRUE(core.start());
    const std::string prefix = ns.empty() ? "" : ns + "_";
    {
      auto bad = core.open("bad", 1);
      auto good = core.open("good", 1);
      ASSERT_TRUE(bad && good);
      put_foreign_key(*bad, 0);
    }
    // Files that belong to no table of this namespace.
    const std::string storage_like = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA";
    const std::vector<std::string> foreign = {
        "notes.txt",
        ns.empty() ? "alice_" + storage_like : storage_like,  // the other namespace's table
        ns.empty() ? "alice___lumerk_all_tables" : "__lumerk_all_tables",
        prefix + "x" + storage_like,  // not a storage name
        "alicebob_" + storage_like,   // a namespace that only starts alike
    };
    for (const auto& f : foreign) touch(core.table_dir() / f);

    log::ScopedCapture capture;
    auto fresh = core.open("bad", 1);
    ASSERT_TRUE(fresh) << fresh.error().to_string();
    EXPECT_TRUE(rt_.block_on(fresh->get_keys(0)).value().empty());
    EXPECT_TRUE(any_starts_with(messages(capture.sink(), log::Level::Warn),
                                "wiped 3 table file(s) from namespace '" + ns + "'"));
    const auto names = core.tstore().all_table_names();
    ASSERT_EQ(names.size(), 1u);
    std::vector<std::string> expected = foreign;
    expected.push_back(prefix + "__lumerk_all_tables");
    expected.push_back(prefix + names.begin()->second);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(table_files(core.table_dir()), expected);
    // "good" lost its file: its name is gone and it opens empty.
    EXPECT_EQ(core.tstore().name_get("good").value(), std::nullopt);
  }
}

TEST_F(OpenDeleteTest, WipeIsRefusedWhileTablesAreOpen) {
  Core core(rt_, config_);
  ASSERT_TRUE(core.start());
  auto held = core.open("held", 1);
  ASSERT_TRUE(held);
  ASSERT_TRUE(rt_.block_on(held->store(0, b("k"), b("v"))));
  {
    auto bad = core.open("bad", 1);
    put_foreign_key(*bad, 0);
  }
  const auto before = table_files(core.table_dir());
  auto reopened = core.open("bad", 1);
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().variant(), LumerkAPIError::Variant::Generic);
  EXPECT_THAT(std::string(reopened.error().message()),
              HasSubstr("not wiping namespace '' while tables are open: " + held->table_name()));
  EXPECT_EQ(table_files(core.table_dir()), before);
  EXPECT_EQ(str(rt_.block_on(held->load(0, b("k"))).value().value()), "v");
  EXPECT_EQ(core.tstore().all_table_names().size(), 2u);
}

TEST_F(OpenDeleteTest, Delete) {
  Core core(rt_, config_);
  ASSERT_TRUE(core.start());
  EXPECT_EQ(core.delete_table("never").value(), false);
  EXPECT_EQ(core.delete_table("has space").error().context(), "table name is invalid");
  std::string storage;
  {
    auto t = core.open("t", 1);
    storage = t->table_name();
    EXPECT_EQ(core.delete_table("t").error().to_string(), "Generic: Not deleting table that is still opened");
  }
  EXPECT_EQ(core.delete_table("t").value(), true);
  EXPECT_FALSE(fs::exists(core.table_dir() / storage));
  EXPECT_EQ(core.delete_table("t").value(), false);

  // A name whose file went missing is removed with a warning.
  {
    auto t = core.open("gone", 1);
    storage = t->table_name();
  }
  fs::remove(core.table_dir() / storage);
  log::ScopedCapture capture;
  EXPECT_EQ(core.delete_table("gone").value(), true);
  EXPECT_THAT(messages(capture.sink(), log::Level::Warn),
              ElementsAre("table existed in name table but not in storage: gone : " + storage));
  core.stop();
  EXPECT_EQ(core.delete_table("x").error().variant(), LumerkAPIError::Variant::NotInitialized);
  EXPECT_EQ(core.open("x", 1).error().variant(), LumerkAPIError::Variant::NotInitialized);
}

TEST_F(OpenDeleteTest, FailedFirstOpenForgetsOnlyANewName) {
  Core core(rt_, config_);
  ASSERT_TRUE(core.start());
  { ASSERT_TRUE(core.open("known", 1)); }
  const std::string known = core.tstore().name_get("known").value().value();
  // A table directory that cannot be created: every database open fails.
  touch(dir_.path() / "blocker");
  const std::string good_dir = core.config().table_store.directory;
  core.config().table_store.directory = (dir_.path() / "blocker" / "tables").string();
  EXPECT_FALSE(core.open("new", 1));
  EXPECT_FALSE(core.open("known", 1));
  core.config().table_store.directory = good_dir;
  EXPECT_EQ(core.tstore().name_get("new").value(), std::nullopt);
  EXPECT_EQ(core.tstore().name_get("known").value(), known);
  core.stop();
  Core again(rt_, config_);
  ASSERT_TRUE(again.start());
  const auto names = again.tstore().all_table_names();
  EXPECT_EQ(names.size(), 1u);
  EXPECT_EQ(names.count("known"), 1u);
}

TEST_F(OpenDeleteTest, DeleteSettingPurgesListedTables) {
  std::vector<std::string> storages;
  {
    Core core(rt_, config_);
    ASSERT_TRUE(core.start());
    for (const char* n : {"a", "b"}) storages.push_back(core.open(n, 1)->table_name());
  }
  config_.table_store.delete_ = true;
  Core core(rt_, config_);
  log::ScopedCapture capture;
  ASSERT_TRUE(core.start());
  EXPECT_TRUE(core.tstore().all_table_names().empty());
  for (const auto& s : storages) EXPECT_FALSE(fs::exists(core.table_dir() / s));
  EXPECT_TRUE(fs::exists(core.table_dir() / "__lumerk_all_tables"));
  const auto records = capture->records();
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const log::Record& r) { return r.message.starts_with("deleting table: "); }),
            2);
}

TEST_F(OpenDeleteTest, TerminateReportsTablesLeftOpen) {
  Core core(rt_, config_);
  ASSERT_TRUE(core.start());
  auto kept = core.open("kept", 1);
  ASSERT_TRUE(kept);
  { ASSERT_TRUE(core.open("dropped", 1)); }
  const std::string dropped = core.tstore().name_get("dropped").value().value();
  log::ScopedCapture capture;
  core.stop();
  auto warnings = messages(capture.sink(), log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], StartsWith("all open databases should have been closed: "));
  EXPECT_THAT(warnings[0], HasSubstr(kept->table_name()));
  EXPECT_THAT(warnings[0], ::testing::Not(HasSubstr(dropped)));
  // The handle still works; the store is shut down, and says so once more.
  EXPECT_TRUE(rt_.block_on(kept->store(0, b("k"), b("v"))));
  rt_.block_on(core.tstore().terminate());
  EXPECT_THAT(messages(capture.sink(), log::Level::Error), ElementsAre("table store is already shut down"));
}

}  // namespace
}  // namespace lumerk::open_delete_test
