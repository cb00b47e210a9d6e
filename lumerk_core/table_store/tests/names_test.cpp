// Table names, namespaces, storage names, the persisted name map and the
// table files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lumerk_core/table_store/tests/table_store_test_support.h"
#include "lumerk_tools/spawn.h"

namespace lumerk::names_test {
namespace {

using namespace tstest;
using ::testing::StartsWith;

class NamesTest : public ::testing::Test {
 protected:
  // The map stored under "all_table_names" in the name-map file.
  std::optional<std::string> stored_map(const fs::path& file) {
    auto db = KeyValueDatabase::open(file.string(), KeyValueDatabase::config_with_columns({}, 1));
    EXPECT_TRUE(db);
    auto v = rt_.block_on(db->get(0, b("all_table_names")));
    if (!v || !*v) return std::nullopt;
    return str(**v);
  }
  void put_map(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    auto db = KeyValueDatabase::open(file.string(), KeyValueDatabase::config_with_columns({}, 1));
    ASSERT_TRUE(db);
    DBTransaction tx;
    tx.put(0, b("all_table_names"), b(text));
    ASSERT_TRUE(rt_.block_on(db->write(std::move(tx))));
  }

  Runtime rt_{2, 2};
  testing::TempDir dir_;
  LumerkConfig config_ = test_config(dir_.path());
};

TEST_F(NamesTest, NameRules) {
  config_.namespace_ = "alice";
  Core core(rt_, config_);
  struct Case {
    std::string name;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"routing_table", true}, {"Grüße-2_x", true},  {"表", true},        {"", true},
      {"Ⅻ½٣", true},           {"has space", false}, {"dot.name", false}, {"a/b", false},
      {"tab\t", false},        {"\xff", false},      {"emoji😀", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = core.tstore().namespaced_name(c.name);
    if (c.valid) {
      EXPECT_EQ(n.value(), "_ns_alice_" + c.name);
      continue;
    }
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().variant(), LumerkAPIError::Variant::InvalidArgument);
    EXPECT_EQ(n.error().context(), "table name is invalid");
    EXPECT_EQ(n.error().argument(), "table");
  }
  EXPECT_EQ(core.tstore().namespaced_name("x y").error().value(), "x y");
}

TEST_F(NamesTest, StorageNamesAndFilesPerNamespace) {
  for (std::string ns : {"alice", ""}) {
    SCOPED_TRACE("namespace '" + ns + "'");
    LumerkConfig config = config_;
    config.namespace_ = ns;
    const std::string prefix = ns.empty() ? "" : ns + "_";
    std::string storage;
    {
      Core core(rt_, config);
      ASSERT_TRUE(core.start());
      auto& ts = core.tstore();
      storage = ts.name_get_or_create("routing_table").value();
      EXPECT_TRUE(is_storage_name(storage));
      EXPECT_EQ(storage.find('='), std::string::npos);
      EXPECT_EQ(ts.name_get_or_create("routing_table").value(), storage);
      EXPECT_NE(ts.name_get_or_create("Routing_table").value(), storage);
      EXPECT_EQ(ts.name_get("never").value(), std::nullopt);
      EXPECT_EQ(ts.name_delete("Routing_table").value().has_value(), true);
      EXPECT_EQ(ts.name_delete("Routing_table").value(), std::nullopt);

      auto t = core.open("routing_table", 1);
      ASSERT_TRUE(t);
      EXPECT_EQ(t->table_name(), storage);
      EXPECT_TRUE(fs::exists(core.table_dir() / (prefix + storage)));
      EXPECT_TRUE(fs::exists(core.table_dir() / (prefix + "__lumerk_all_tables")));
      EXPECT_EQ(ts.all_table_names().begin()->first,
                (ns.empty() ? "" : "_ns_" + ns + "_") + std::string("routing_table"));
    }
    // The saved map is one compact object: the namespaced name and its
    // storage name.
    const std::string key = (ns.empty() ? "" : "_ns_" + ns + "_") + std::string("routing_table");
    EXPECT_EQ(stored_map(fs::path(config.table_store.directory) / (prefix + "__lumerk_all_tables")),
              "{\"" + key + "\":\"" + storage + "\"}");
  }
}

TEST_F(NamesTest, EmptyMapIsSavedAsBraces) {
  {
    Core core(rt_, config_);
    ASSERT_TRUE(core.start());
  }
  EXPECT_EQ(stored_map(fs::path(config_.table_store.directory) / "__lumerk_all_tables"), "{}");
}

TEST_F(NamesTest, UnreadableNameMapStopsStartUp) {
  const fs::path file = fs::path(config_.table_store.directory) / "__lumerk_all_tables";
  for (const std::string text : {"not json", "{\"t\":1}", "[\"t\"]"}) {
    SCOPED_TRACE(text);
    put_map(file, text);
    Core core(rt_, config_);
    log::ScopedCapture capture;
    auto started = core.start();
    ASSERT_FALSE(started);
    EXPECT_THAT(started.error().message(), StartsWith("could not deserialize __lumerk_all_tables: "));
    EXPECT_TRUE(
        any_starts_with(messages(capture.sink(), log::Level::Error), "could not deserialize __lumerk_all_tables: "));
    EXPECT_EQ(core.open("t", 1).error().variant(), LumerkAPIError::Variant::NotInitialized);
    // Nothing replaced the stored map, not even at shut-down.
    rt_.block_on(core.tstore().terminate());
    EXPECT_EQ(stored_map(file), text);
  }
}

TEST_F(NamesTest, FilesOfMissingDirectoriesAndDeletes) {
  config_.table_store.directory = (dir_.path() / "deep" / "er" / "tables").string();
  Core core(rt_, config_);
  ASSERT_TRUE(core.start());
  EXPECT_TRUE(fs::exists(core.table_dir() / "__lumerk_all_tables"));
  auto& ts = core.tstore();
  EXPECT_EQ(rt_.block_on(ts.delete_database("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")).value(), false);
  auto db = rt_.block_on(ts.open_database("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", 2));
  ASSERT_TRUE(db);
  EXPECT_EQ(db->stored_column_count().value(), 2u);
  db = APIResult<KeyValueDatabase>(err(LumerkAPIError::not_initialized()));
  EXPECT_EQ(rt_.block_on(ts.delete_database("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")).value(), true);
  EXPECT_EQ(rt_.block_on(ts.delete_database("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")).value(), false);
}

// Adds one name and saves, as an open does.
Awaitable<void> add_and_save(TableStore* ts, std::string name) {
  (void)ts->name_get_or_create(name);
  co_await ts->save_name_table();
}

Awaitable<void> add_and_save_all(TableStore* ts, int count) {
  std::vector<MustJoinHandle<void>> tasks;
  for (int i = 0; i < count; ++i) tasks.push_back(spawn("save", add_and_save(ts, "t" + std::to_string(i))));
  for (auto& t : tasks) co_await t.join();
}

TEST_F(NamesTest, ConcurrentSavesLeaveTheNewestMap) {
  Core core(rt_, config_);
  ASSERT_TRUE(core.start());
  rt_.block_on(add_and_save_all(&core.tstore(), 64));
  const auto in_memory = core.tstore().all_table_names();
  ASSERT_EQ(in_memory.size(), 64u);
  auto stored = stored_map(fs::path(config_.table_store.directory) / "__lumerk_all_tables");
  ASSERT_TRUE(stored);
  EXPECT_EQ(parse_name_map(b(*stored)).value(), in_memory);
}

}  // namespace
}  // namespace lumerk::names_test
