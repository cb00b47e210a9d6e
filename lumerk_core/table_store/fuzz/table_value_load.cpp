// A stored table value on arbitrary bytes: the bytes are put into the
// database under a key as the table stores it, then read back through the
// table (decrypted under the table's key where it has one, then
// decompressed within the configured size). Every read ends in a value or
// an error; a value is never larger than the configured limit.
//
// Each input is read three ways: as stored bytes of a table without a key,
// as stored bytes of a table with a key (the decryption's own checks), and
// sealed under that table's key first, as the table would have written
// them, so that the decompressor behind the key reads the fuzzer's bytes.
// The key is fixed, and the sealed read must end as the keyless one does.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/table_store/compression.h"
#include "lumerk_core/table_store/table_db.h"
#include "lumerk_tools/runtime.h"

using namespace lumerk;

namespace {

// A fresh folder for the process, removed when it exits: in memory where
// the system has /dev/shm, as every input commits three writes and a disk's
// flushes took a third of the run.
std::filesystem::path temp_folder() {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                         ? std::filesystem::path("/dev/shm")
                                         : std::filesystem::temp_directory_path();
  std::string pattern = (base / "table_value_load.XXXXXX").string();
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
  std::optional<TableDB> encrypted =
      make("encrypted", SharedSecret(kCryptoKindLMK0, BareSharedSecret(std::vector<uint8_t>(32, 0x5a))));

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

using Loaded = APIResult<std::optional<ByteBuffer>>;

// Puts `stored` under the key as the table stores it and reads it back.
Awaitable<Loaded> load_stored(const TableDB& table, const ByteBuffer& stored) {
  const ByteBuffer key{'k'};
  const ByteBuffer stored_key = co_await table.maybe_encrypt(compress_sized(key), true);
  DBTransaction tx;
  tx.put(0, stored_key, stored);
  if (!co_await table.unlocked_inner()->database.write(std::move(tx))) std::abort();
  auto loaded = co_await table.load(0, key);
  if (loaded && *loaded && (*loaded)->size() > 1048576) std::abort();
  co_return loaded;
}

Awaitable<void> load_three_ways(const World& w, ByteBuffer stored) {
  const Loaded plain = co_await load_stored(*w.plain, stored);
  (void)co_await load_stored(*w.encrypted, stored);
  // The nonce is keyed by the bytes, so one input is always sealed alike.
  const ByteBuffer sealed = co_await w.encrypted->maybe_encrypt(std::move(stored), true);
  const Loaded opened = co_await load_stored(*w.encrypted, sealed);
  // Behind the key the same bytes decompress to the same value or fail.
  if (plain.has_value() != opened.has_value()) std::abort();
  if (plain && *plain != *opened) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  w.rt.block_on(load_three_ways(w, ByteBuffer(data, data + size)));
  return 0;
}
