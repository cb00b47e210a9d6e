// A table over a real database file with a real crypto component, without
// a table store around it.
#pragma once

#include <sodium.h>

#include "lumerk_core/table_store/compression.h"
#include "lumerk_core/table_store/tests/table_store_test_support.h"

namespace lumerk::tstest {

class TableFixture : public ::testing::Test {
 protected:
  TableFixture() {
    components_ = std::make_shared<ComponentDirectory>();
    crypto_ = Crypto::create_registered(components_);
    auto cfg = config_;
    registry_ = std::make_shared<TableRegistry>(
        TableRegistry{components_, [cfg] { return std::make_shared<const LumerkConfig>(*cfg); }, "key-1"});
    key_ = (*crypto_->get(kCryptoKindLMK0))->random_shared_secret();
  }
  ~TableFixture() override { components_->release_all(); }

  TableDB make(bool encrypted, uint32_t columns = 2, uint32_t handle_columns = 0) {
    auto db = KeyValueDatabase::open((dir_.path() / ("table" + std::to_string(files_++))).string(),
                                     KeyValueDatabase::config_with_columns({}, columns));
    EXPECT_TRUE(db);
    std::optional<SharedSecret> key = encrypted ? std::optional(key_) : std::nullopt;
    auto t = rt_.block_on(TableDB::create("storage-name", registry_, *db, key, key, handle_columns));
    EXPECT_TRUE(t) << t.error().to_string();
    return *t;
  }

  // The rows of a column as the database holds them.
  std::vector<std::pair<ByteBuffer, ByteBuffer>> raw_rows(const TableDB& t, uint32_t col) {
    std::vector<std::pair<ByteBuffer, ByteBuffer>> out;
    const auto& db = t.unlocked_inner()->database;
    const auto keys = rt_.block_on(db.get_keys(col)).value();
    for (const auto& k : keys) out.emplace_back(k, rt_.block_on(db.get(col, k)).value().value());
    return out;
  }
  void put_raw(const TableDB& t, uint32_t col, const ByteBuffer& key, const ByteBuffer& value) {
    DBTransaction tx;
    tx.put(col, key, value);
    ASSERT_TRUE(rt_.block_on(t.unlocked_inner()->database.write(std::move(tx))));
  }
  ByteBuffer stored_key(const TableDB& t, std::string_view key) {
    return rt_.block_on(t.maybe_encrypt(compress_sized(b(key)), true));
  }

  // XChaCha20 of `data` under the test key, from an independent library.
  ByteBuffer xchacha(const ByteBuffer& data, const uint8_t* nonce) {
    ByteBuffer out(data.size());
    crypto_stream_xchacha20_xor(out.data(), data.data(), data.size(), nonce, key_->bytes().data());
    return out;
  }

  Runtime rt_{2, 2};
  testing::TempDir dir_;
  std::shared_ptr<LumerkConfig> config_ = std::make_shared<LumerkConfig>(test_config(dir_.path()));
  ComponentDirectoryHandle components_;
  std::shared_ptr<Crypto> crypto_;
  TableRegistryHandle registry_;
  std::optional<SharedSecret> key_;
  int files_ = 0;
};

}  // namespace lumerk::tstest
