// The storage manager's local subkey read: the missing store's error, and a
// read of a real local store passed through unchanged.
#include <gtest/gtest.h>

#include "lumerk_core/lumerk_config/update.h"
#include "lumerk_core/storage_manager/local_record_store_interface/local_record_store_interface.h"
#include "lumerk_core/storage_manager/record_store/record_json.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/record_store_table.h"
#include "lumerk_core/storage_manager/record_store/tests/record_fixtures.h"
#include "lumerk_core/table_store/tests/table_store_test_support.h"

namespace lumerk::local_record_store_interface_test {
namespace {

using namespace record_test;

TEST(GetLocalSubkey, WithoutALocalStoreFailsAsTheLookUpDoes) {
  Runtime rt{1};
  auto got =
      rt.block_on(get_local_subkey(err(LumerkAPIError::not_initialized()), typed<OpaqueRecordKey>(1, 32), 0, true));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), LumerkAPIError::not_initialized());
}

TEST(GetLocalSubkey, ReadsTheLocalStore) {
  log::ScopedCapture capture;
  Runtime rt{2, 2};
  testing::TempDir dir;
  tstest::Core core{rt, tstest::test_config(dir.path())};
  ASSERT_TRUE(core.start());
  LumerkComponentRegistry registry = LumerkComponentRegistry::create(
      LumerkStartupOptions{std::make_shared<const UpdateCallbackFn>([](LumerkUpdate) {}),
                           std::make_shared<const LumerkConfig>(tstest::test_config(dir.path()))});
  serve_table_store(registry, core.tstore());

  const OpaqueRecordKey key = typed<OpaqueRecordKey>(1, 32);
  const RecordStoreLimits limits = local_limits_from_config({});
  LocalRecord r = local_record();
  r.rebuild_subkey_info({{1, 10}, {std::nullopt, 0}, {std::nullopt, 0}});
  auto table = rt.block_on(open_record_store_table(core.tstore(), "local", limits));
  ASSERT_TRUE(table);
  ASSERT_TRUE(rt.block_on(table->store_json(kRecordRowsColumn, RecordTableKey{key}.bytes(), r)));
  ASSERT_TRUE(rt.block_on(table->store_json(kSubkeyRowsColumn, SubkeyTableKey{key, 0}.bytes(), value(1, 10))));
  auto store = rt.block_on(LocalRecordStore::create(registry, "local", limits));
  ASSERT_TRUE(store) << store.error().to_string();

  auto got = rt.block_on(get_local_subkey(*store, key, 0, false));
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_TRUE(got->opt_value);
  EXPECT_EQ(**got->opt_value, *value(1, 10).signed_value_data);
  EXPECT_FALSE(got->opt_descriptor);
  auto out_of_range = rt.block_on(get_local_subkey(*store, key, 3, true));
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error(), LumerkAPIError::invalid_argument("subkey out of range", "subkey", 3));
}

}  // namespace
}  // namespace lumerk::local_record_store_interface_test
