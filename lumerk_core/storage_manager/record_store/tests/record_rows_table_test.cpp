// Both rows stored through a table-store transaction and loaded back from a
// real table store in a temporary folder.
#include <gtest/gtest.h>

#include "lumerk_core/storage_manager/record_store/record_json.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/record_store_table.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/record_table_keys.h"
#include "lumerk_core/storage_manager/record_store/tests/record_fixtures.h"
#include "lumerk_core/table_store/tests/table_store_test_support.h"

namespace lumerk {
namespace {

using namespace record_test;

TEST(RecordRowsTable, StoredAndLoadedThroughARealTableStore) {
  Runtime rt{2, 2};
  testing::TempDir dir;
  const RecordTableKey key{typed<OpaqueRecordKey>(0x77, 32)};
  const SubkeyTableKey subkey{key.record_key, 2};
  const RecordData data = value(7, 9);
  const auto limits = local_limits_from_config(LumerkConfigDHT{});
  {
    tstest::Core core(rt, tstest::test_config(dir.path()));
    ASSERT_TRUE(core.start());
    for (std::string_view store : {"local", "remote"}) {
      auto table = rt.block_on(open_record_store_table(core.tstore(), store, limits));
      ASSERT_TRUE(table) << table.error().to_string();
      auto tx = table->begin_transaction();
      if (store == "local")
        ASSERT_TRUE(rt.block_on(tx.store_json(kRecordRowsColumn, key.bytes(), local_record())));
      else
        ASSERT_TRUE(rt.block_on(tx.store_json(kRecordRowsColumn, key.bytes(), remote_record())));
      ASSERT_TRUE(rt.block_on(tx.store_json(kSubkeyRowsColumn, subkey.bytes(), data)));
      ASSERT_TRUE(rt.block_on(std::move(tx).commit()));
    }
  }
  tstest::Core core(rt, tstest::test_config(dir.path()));
  ASSERT_TRUE(core.start());
  auto local = rt.block_on(open_record_store_table(core.tstore(), "local", limits)).value();
  auto remote = rt.block_on(open_record_store_table(core.tstore(), "remote", limits)).value();
  EXPECT_EQ(rt.block_on(local.load_json<LocalRecord>(kRecordRowsColumn, key.bytes())).value(), local_record());
  EXPECT_EQ(rt.block_on(remote.load_json<RemoteRecord>(kRecordRowsColumn, key.bytes())).value(), remote_record());
  EXPECT_EQ(rt.block_on(local.load_json<RecordData>(kSubkeyRowsColumn, subkey.bytes())).value(), data);
  // An absent row is nothing; a row of the wrong form is Internal with the
  // reader's text.
  EXPECT_EQ(
      rt.block_on(local.load_json<RecordData>(kSubkeyRowsColumn, SubkeyTableKey{key.record_key, 3}.bytes())).value(),
      std::nullopt);
  auto wrong = rt.block_on(local.load_json<LocalRecord>(kSubkeyRowsColumn, subkey.bytes()));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(),
            "Internal: missing field `descriptor` at line 1 column " + std::to_string(serialize_json(data).size()));
}

}  // namespace
}  // namespace lumerk
