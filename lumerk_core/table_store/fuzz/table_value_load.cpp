// A stored table value on arbitrary bytes: the bytes are put into the
// database under a key as the table stores it, then read back through the
// table (decrypted under the table's key where it has one, then
// decompressed within the configured size). Every read ends in a value or
// an error; a value is never larger than the configured limit.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/table_store/compression.h"
#include "lumerk_core/table_store/table_db.h"
#include "lumerk_tools/runtime.h"

using namespace lumerk;

namespace {

// A fresh folder for the process, removed when it exits.
std::filesystem::path temp_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "table_value_load.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

struct World {
  Runtime rt{1, 1};
  std::filesystem::path dir = temp_folder();
  ComponentDirectoryHandle components = std::make_shared<ComponentDirectory>();
  std::shared_ptr<Crypto> crypto = Crypto::create_registered(components);
  std::shared_ptr<LumerkConfig> config = [] {
    auto c = std::make_shared<LumerkConfig>();
    c->table_store.max_value_size_mb = 1;
    return c;
  }();
  TableRegistryHandle registry = std::make_shared<TableRegistry>(
      TableRegistry{components, [c = config] { return std::shared_ptr<const LumerkConfig>(c); }, "fuzz"});
  std::optional<TableDB> plain = make("plain", std::nullopt);
  std::optional<TableDB> encrypted = make("encrypted", (*crypto->get(kCryptoKindLMK0))->random_shared_secret());

  std::optional<TableDB> make(const std::string& name, std::optional<SharedSecret> key) {
    auto db = KeyValueDatabase::open((dir / name).string(), KeyValueDatabase::config_with_columns({}, 1));
    if (!db) std::abort();
    auto table = rt.block_on(TableDB::create(name, registry, *db, key, key, 1));
    if (!table) std::abort();
    return *table;
  }
};

World& world() {
  static World* w = [] {
    auto* made = new World();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(world().dir, ignored);
    });
    return made;
  }();
  return *w;
}

// Puts `stored` under the key as the table stores it and reads it back.
Awaitable<void> load_stored(const TableDB& table, const ByteBuffer& stored) {
  const ByteBuffer key{'k'};
  const ByteBuffer stored_key = co_await table.maybe_encrypt(compress_sized(key), true);
  DBTransaction tx;
  tx.put(0, stored_key, stored);
  if (!co_await table.unlocked_inner()->database.write(std::move(tx))) std::abort();
  auto loaded = co_await table.load(0, key);
  if (loaded && *loaded && (*loaded)->size() > 1048576) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  const ByteBuffer stored(data, data + size);
  for (const TableDB* table : {&*w.plain, &*w.encrypted}) w.rt.block_on(load_stored(*table, stored));
  return 0;
}
