// Writes numbered batches into a key-value database until it is killed, and
// reports each batch on standard output once its write has returned.
//   kv_database_crash_writer PATH ROWS_PER_BATCH
// Batch i puts ROWS_PER_BATCH keys "i/j" into column 0 and the key "i" with
// the row count into column 1.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "kv_database/key_value_database.h"
#include "lumerk_tools/runtime.h"

namespace {
lumerk::Awaitable<int> write_forever(lumerk::KeyValueDatabase db, int rows) {
  std::string value(100, 'v');
  for (uint64_t i = 0;; ++i) {
    lumerk::DBTransaction tx;
    for (int j = 0; j < rows; ++j) tx.put(0, lumerk::as_bytes(fmt::format("{}/{}", i, j)), lumerk::as_bytes(value));
    tx.put(1, lumerk::as_bytes(std::to_string(i)), lumerk::as_bytes(std::to_string(rows)));
    auto r = co_await db.write(std::move(tx));
    if (!r) {
      fmt::print(stderr, "write failed: {}\n", r.error().to_string());
      co_return 1;
    }
    std::string line = fmt::format("{}\n", i);
    if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) co_return 1;
  }
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fmt::print(stderr, "usage: {} PATH ROWS_PER_BATCH\n", argv[0]);
    return 2;
  }
  auto db = lumerk::KeyValueDatabase::open(argv[1], lumerk::KeyValueDatabase::config_with_columns({}, 2));
  if (!db) {
    fmt::print(stderr, "open failed: {}\n", db.error().to_string());
    return 1;
  }
  lumerk::Runtime rt(1, 1);
  return rt.block_on(write_forever(*db, std::atoi(argv[2])));
}
