// The whole road: protected store on its fallback file, crypto and table
// store in temporary directories, across restarts, password changes and a
// replaced device key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lumerk_core/typed_keys/base64url.h"
#include "lumerk_core/table_store/tests/table_store_test_support.h"

namespace lumerk::end_to_end_test {
namespace {

using namespace tstest;

struct Content {
  std::string text;
  uint64_t count = 0;
  friend bool operator==(const Content&, const Content&) = default;
};
constexpr std::array<std::string_view, 2> kContentFields = {"text", "count"};
void json_write(JsonWriter& w, const Content& c) {
  w.begin_object();
  json_write_field(w, "text", c.text);
  json_write_field(w, "count", c.count);
  w.end_object();
}
JsonStatus json_read(const JsonValue& j, Content& c) {
  auto r = JsonRecordReader::open(j, "Content", kContentFields);
  if (!r) return err(std::move(r.error()));
  LUMERK_JSON_TRY(r->required(0, c.text));
  return r->required(1, c.count);
}

class EndToEnd : public ::testing::Test {
 protected:
  EndToEnd() { config_.protected_store.device_encryption_key_password = "correct horse"; }

  // Opens both tables and writes the routing table through a transaction
  // and the route store through store_json.
  void write_state(Core& core) {
    auto routing = core.open("routing_table", 1);
    auto routes = core.open("RouteSpecStore", 1);
    ASSERT_TRUE(routing && routes) << (routing ? routes.error() : routing.error()).to_string();
    auto tx = routing->begin_transaction();
    for (const char* key : {"serialized_bucket_map", "all_entry_bytes", "network_estimator_history"})
      ASSERT_TRUE(rt_.block_on(tx.store(0, b(key), b(std::string("value of ") + key))));
    ASSERT_TRUE(rt_.block_on(std::move(tx).commit()));
    ASSERT_TRUE(rt_.block_on(routes->store_json(0, b("content"), Content{"routes", 7})));
  }

  void check_state(Core& core) {
    auto routing = core.open("routing_table", 1);
    auto routes = core.open("RouteSpecStore", 1);
    ASSERT_TRUE(routing && routes);
    for (const char* key : {"serialized_bucket_map", "all_entry_bytes", "network_estimator_history"}) {
      auto v = rt_.block_on(routing->load(0, b(key)));
      ASSERT_TRUE(v && *v) << key;
      EXPECT_EQ(str(**v), std::string("value of ") + key);
    }
    auto c = rt_.block_on(routes->load_json<Content>(0, b("content")));
    ASSERT_TRUE(c && *c);
    EXPECT_EQ(**c, (Content{"routes", 7}));
  }

  // Every file of both store directories with its bytes.
  std::map<std::string, ByteBuffer> snapshot() const {
    std::map<std::string, ByteBuffer> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path()))
      if (e.is_regular_file()) out[e.path().string()] = read_file(e.path());
    return out;
  }

  Runtime rt_{2, 2};
  testing::TempDir dir_;
  LumerkConfig config_ = test_config(dir_.path());
};

TEST_F(EndToEnd, StoreRestartPasswordsAndKeyReplacement) {
  std::string first_key_text;
  {
    Core core(rt_, config_);
    ASSERT_TRUE(core.start());
    write_state(core);
    core.stop();

    // The keyring entry holds the 76-byte sealed form as text.
    first_key_text = stored_key_text(core.keyring_file());
    ASSERT_TRUE(first_key_text.ends_with("!"));
    auto blob = decode_base64url_bytes(std::string_view(first_key_text).substr(0, first_key_text.size() - 1));
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->size(), 76u);
    EXPECT_EQ(std::string(blob->begin(), blob->begin() + 4), "LMK0");

    // The name map holds both names with 43-character storage names, and
    // each has its table file.
    auto names_db = KeyValueDatabase::open((core.table_dir() / "__lumerk_all_tables").string(),
                                           KeyValueDatabase::config_with_columns({}, 1));
    ASSERT_TRUE(names_db);
    auto stored = rt_.block_on(names_db->get(0, b("all_table_names")));
    ASSERT_TRUE(stored && *stored);
    const auto map = nlohmann::json::parse(str(**stored)).get<std::map<std::string, std::string>>();
    ASSERT_EQ(map.size(), 2u);
    for (const char* name : {"routing_table", "RouteSpecStore"}) {
      ASSERT_TRUE(map.contains(name)) << name;
      EXPECT_TRUE(is_storage_name(map.at(name)));
      EXPECT_TRUE(fs::exists(core.table_dir() / map.at(name)));
    }
    std::vector<std::string> files;
    for (const auto& f : file_names(core.table_dir()))
      if (!f.ends_with("-wal") && !f.ends_with("-shm")) files.push_back(f);
    std::vector<std::string> expected = {"__lumerk_all_tables", map.at("routing_table"), map.at("RouteSpecStore")};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files, expected);
  }
  {
    SCOPED_TRACE("restart with the password");
    Core core(rt_, config_);
    ASSERT_TRUE(core.start());
    check_state(core);
  }
  {
    SCOPED_TRACE("restart with a wrong password");
    const auto before = snapshot();
    LumerkConfig wrong = config_;
    wrong.protected_store.device_encryption_key_password = "wrong";
    Core core(rt_, wrong);
    auto started = core.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "failed to decrypt device encryption key");
    EXPECT_EQ(snapshot(), before);
  }
  {
    SCOPED_TRACE("an empty new password re-seals to the 36-byte form");
    LumerkConfig unprotect = config_;
    unprotect.protected_store.new_device_encryption_key_password = "";
    Core core(rt_, unprotect);
    ASSERT_TRUE(core.start());
    core.stop();
    const std::string text = stored_key_text(core.keyring_file());
    auto blob = decode_base64url_bytes(std::string_view(text).substr(0, text.size() - 1));
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->size(), 36u);
  }
  config_.protected_store.device_encryption_key_password.clear();
  {
    SCOPED_TRACE("the same key without a password reads the data");
    Core core(rt_, config_);
    ASSERT_TRUE(core.start());
    check_state(core);
  }

  // A second namespace in the same directories must survive the wipe.
  LumerkConfig other = config_;
  other.namespace_ = "other";
  {
    Core core(rt_, other);
    ASSERT_TRUE(core.start());
    write_state(core);
  }
  const auto other_files = [&] {
    std::vector<std::string> out;
    for (const auto& f : file_names(config_.table_store.directory))
      if (f.starts_with("other_")) out.push_back(f);
    return out;
  };
  const auto before_wipe = other_files();
  ASSERT_GE(before_wipe.size(), 3u);

  // Replace the key: remove the stored entry so the next start makes a new
  // one.
  auto replace_key = [&] {
    Core core(rt_, config_);
    ASSERT_TRUE(rt_.block_on(core.pstore().init()));
    ASSERT_TRUE(rt_.block_on(core.pstore().remove_user_secret("device_encryption_key")).value());
    rt_.block_on(core.pstore().terminate());
  };
  replace_key();
  {
    SCOPED_TRACE("a new key with wipe off: open fails, files stay");
    LumerkConfig keep = config_;
    keep.table_store.wipe_on_invalid_device_encryption_key = false;
    Core core(rt_, keep);
    ASSERT_TRUE(core.start());
    auto opened = core.open("routing_table", 1);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().variant(), LumerkAPIError::Variant::NotInitialized);
    EXPECT_EQ(core.tstore().all_table_names().size(), 2u);
  }
  {
    SCOPED_TRACE("with wipe on: only this namespace's files go");
    Core core(rt_, config_);
    ASSERT_TRUE(core.start());
    auto opened = core.open("routing_table", 1);
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ(rt_.block_on(opened->get_keys(0)).value().size(), 0u);
    const auto names = core.tstore().all_table_names();
    ASSERT_EQ(names.size(), 1u);
    std::vector<std::string> ours;
    for (const auto& f : file_names(core.table_dir()))
      if (!f.starts_with("other_") && !f.ends_with("-wal") && !f.ends_with("-shm")) ours.push_back(f);
    std::vector<std::string> expected = {"__lumerk_all_tables", names.begin()->second};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ours, expected);
  }
  EXPECT_EQ(other_files(), before_wipe);
  {
    SCOPED_TRACE("the other namespace still reads its data");
    Core core(rt_, other);
    ASSERT_TRUE(core.start());
    check_state(core);
  }
}

}  // namespace
}  // namespace lumerk::end_to_end_test
