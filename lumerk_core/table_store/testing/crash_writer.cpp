// Commits numbered transactions through a real table store until it is
// killed, and reports each one on standard output once its commit returned.
//   table_store_crash_writer ROOT ROWS_PER_BATCH
// The protected store (fallback file) and the tables live under ROOT.
// Transaction i stores ROWS_PER_BATCH keys "i/j" (value "value i/j") in
// column 0 of table "crash" and the key "i" with the row count in column 1.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/protected_store/protected_store.h"
#include "lumerk_core/table_store/table_store.h"
#include "lumerk_tools/runtime.h"

namespace {

using namespace lumerk;

ByteBuffer bytes(std::string_view s) { return ByteBuffer(s.begin(), s.end()); }

Awaitable<int> write_forever(std::shared_ptr<TableStore> store, int rows) {
  auto table = co_await store->open("crash", 2);
  if (!table) {
    fmt::print(stderr, "open failed: {}\n", table.error().to_string());
    co_return 1;
  }
  for (uint64_t i = 0;; ++i) {
    auto tx = table->begin_transaction();
    for (int j = 0; j < rows; ++j) {
      const std::string key = fmt::format("{}/{}", i, j);
      auto stored = co_await tx.store(0, bytes(key), bytes("value " + key));
      if (!stored) co_return 1;
    }
    auto marked = co_await tx.store(1, bytes(std::to_string(i)), bytes(std::to_string(rows)));
    if (!marked) co_return 1;
    auto committed = co_await std::move(tx).commit();
    if (!committed) {
      fmt::print(stderr, "commit failed: {}\n", committed.error().to_string());
      co_return 1;
    }
    const std::string line = fmt::format("{}\n", i);
    if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) co_return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fmt::print(stderr, "usage: {} ROOT ROWS_PER_BATCH\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];
  auto config = std::make_shared<LumerkConfig>();
  config->program_name = "prog";
  config->protected_store.directory = (root / "protected_store").string();
  config->protected_store.always_use_insecure_storage = true;
  config->table_store.directory = (root / "table_store").string();

  auto components = std::make_shared<ComponentDirectory>();
  auto pstore = std::make_shared<ProtectedStore>(
      [config] {
        ProtectedStoreConfig p;
        p.program_name = config->program_name;
        p.directory = config->protected_store.directory;
        p.always_use_insecure_storage = true;
        return p;
      },
      "crash-writer");
  components->register_component<ProtectedStore>(pstore);
  Crypto::create_registered(components);
  auto registry =
      std::make_shared<TableRegistry>(TableRegistry{components, [config] { return config; }, "crash-writer"});
  auto store = TableStore::create_registered(registry);

  Runtime rt(2, 2);
  if (auto p = rt.block_on(pstore->init()); !p) {
    fmt::print(stderr, "protected store: {}\n", p.error().to_string());
    return 1;
  }
  if (auto t = rt.block_on(store->init()); !t) {
    fmt::print(stderr, "table store: {}\n", t.error().to_string());
    return 1;
  }
  return rt.block_on(write_forever(store, std::atoi(argv[2])));
}
