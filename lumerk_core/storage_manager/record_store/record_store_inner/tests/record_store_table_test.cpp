// A record store's one table: two columns, the store's connections, and rows
// of both columns committed together surviving a reopen of the folder.
#include <gtest/gtest.h>

#include "lumerk_core/storage_manager/record_store/record_store_inner/record_store_table.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/record_table_keys.h"
#include "lumerk_core/table_store/tests/table_store_test_support.h"

namespace lumerk {
namespace {

using tstest::b;
using tstest::str;

TEST(RecordStoreTable, BothColumnsInOneTableSurviveAReopen) {
  Runtime rt{2, 2};
  testing::TempDir dir;
  const OpaqueRecordKey k(kCryptoKindLMK0, BareOpaqueRecordKey(std::vector<uint8_t>(32, 7)));
  const RecordTableKey record{k};
  const SubkeyTableKey subkey{k, 3};
  RecordStoreLimits limits = remote_limits_from_config(LumerkConfigDHT{}, 9);
  ASSERT_EQ(limits.pool_concurrency, 3u);

  EXPECT_EQ(record_store_table_name("local"), "local_records");
  EXPECT_EQ(record_store_table_name("remote"), "remote_records");
  {
    tstest::Core core(rt, tstest::test_config(dir.path()));
    ASSERT_TRUE(core.start());
    auto table = rt.block_on(open_record_store_table(core.tstore(), "remote", limits));
    ASSERT_TRUE(table) << table.error().to_string();
    EXPECT_EQ(table->opened_column_count(), 2u);
    EXPECT_EQ(table->unlocked_inner()->database.columns(), 2u);
    EXPECT_EQ(table->unlocked_inner()->database.config().connections, 3u);
    EXPECT_TRUE(core.tstore().name_get("remote_records").value().has_value());
    EXPECT_FALSE(core.tstore().name_get("remote_subkeys").value().has_value());

    // One transaction writes a record row and a subkey row.
    auto tx = table->begin_transaction();
    ASSERT_TRUE(rt.block_on(tx.store(kRecordRowsColumn, record.bytes(), b("{\"record\":1}"))));
    ASSERT_TRUE(rt.block_on(tx.store(kSubkeyRowsColumn, subkey.bytes(), b("{\"subkey\":3}"))));
    EXPECT_EQ(rt.block_on(tx.store(2, record.bytes(), b("x"))).error().to_string(),
              "Generic: Column exceeds opened column count 2 >= 2");
    ASSERT_TRUE(rt.block_on(std::move(tx).commit()));
  }
  {
    tstest::Core core(rt, tstest::test_config(dir.path()));
    ASSERT_TRUE(core.start());
    auto table = rt.block_on(open_record_store_table(core.tstore(), "remote", limits));
    ASSERT_TRUE(table) << table.error().to_string();
    EXPECT_EQ(str(rt.block_on(table->load(kRecordRowsColumn, record.bytes())).value().value()), "{\"record\":1}");
    EXPECT_EQ(str(rt.block_on(table->load(kSubkeyRowsColumn, subkey.bytes())).value().value()), "{\"subkey\":3}");
    // Each row lies in its own column only.
    EXPECT_FALSE(rt.block_on(table->load(kSubkeyRowsColumn, record.bytes())).value().has_value());
    auto keys = rt.block_on(table->get_keys(kRecordRowsColumn)).value();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(RecordTableKey::from_bytes(keys[0]).value(), record);
  }
}

}  // namespace
}  // namespace lumerk
