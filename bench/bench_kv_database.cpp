// The key-value database against raw SQLite statements on the same schema
// and settings: batched inserts of 10,000 rows of 100 bytes, and point reads.
// Compare the items-per-second figures of each Kv/Raw pair.
#include <benchmark/benchmark.h>

#include "bench/busy_threads.h"
#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kv_database/key_value_database.h"
#include "kv_database/worker.h"
#include "lumerk_tools/runtime.h"

namespace bench_kv_database {

using lumerk::ByteBuffer;
using lumerk::KeyValueDatabase;

constexpr int kRows = 10000;
constexpr int kValueSize = 100;
constexpr int kReadsPerIteration = 1000;

struct Data {
  std::vector<std::string> keys;
  std::vector<ByteBuffer> values;
  std::vector<int> read_order;
  Data() {
    std::mt19937 rng(42);
    for (int i = 0; i < kRows; ++i) {
      keys.push_back(fmt::format("key-{:08}", i));
      ByteBuffer v(kValueSize);
      for (auto& b : v) b = static_cast<uint8_t>(rng());
      values.push_back(std::move(v));
    }
    for (int i = 0; i < kReadsPerIteration; ++i) read_order.push_back(static_cast<int>(rng() % kRows));
  }
};
const Data& data() {
  static const Data d;
  return d;
}

class BenchDir {
 public:
  BenchDir() : path_(std::filesystem::temp_directory_path() / fmt::format("lumerk-bench-{}", ::getpid())) {
    std::filesystem::create_directories(path_);
  }
  ~BenchDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  void remove(const std::string& name) const {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file(name) + suffix);
  }

 private:
  std::filesystem::path path_;
};

// Raw SQLite with the database's schema and settings.
class RawTable {
 public:
  explicit RawTable(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_exec(db_,
                 "PRAGMA journal_mode = WAL; PRAGMA synchronous = normal; PRAGMA journal_size_limit = 6144000;"
                 "CREATE TABLE IF NOT EXISTS column_0 (id INTEGER PRIMARY KEY AUTOINCREMENT, [key] TEXT UNIQUE, "
                 "value BLOB)",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO column_0 ([key], value) VALUES(?, ?)", -1, &insert_, nullptr);
    sqlite3_prepare_v2(db_, "SELECT value FROM column_0 WHERE [key] = ? LIMIT 1", -1, &select_, nullptr);
  }
  ~RawTable() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(select_);
    sqlite3_close(db_);
  }
  void insert_all() {
    const Data& d = data();
    sqlite3_exec(db_, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
    for (int i = 0; i < kRows; ++i) {
      sqlite3_bind_text(insert_, 1, d.keys[i].data(), static_cast<int>(d.keys[i].size()), SQLITE_STATIC);
      sqlite3_bind_blob(insert_, 2, d.values[i].data(), kValueSize, SQLITE_STATIC);
      if (sqlite3_step(insert_) != SQLITE_DONE) std::abort();
      sqlite3_reset(insert_);
    }
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  }
  ByteBuffer get(const std::string& key) {
    sqlite3_bind_text(select_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    ByteBuffer out;
    if (sqlite3_step(select_) == SQLITE_ROW) {
      const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(select_, 0));
      out.assign(p, p + sqlite3_column_bytes(select_, 0));
    }
    sqlite3_reset(select_);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
};

lumerk::DBTransaction full_batch() {
  const Data& d = data();
  lumerk::DBTransaction tx;
  for (int i = 0; i < kRows; ++i) tx.put(0, lumerk::as_bytes(d.keys[i]), d.values[i]);
  return tx;
}

KeyValueDatabase open_kv(const std::string& path) { return KeyValueDatabase::open(path, {}).value(); }

void BM_RawBatchInsert(benchmark::State& state) {
  BenchDir dir;
  for (auto _ : state) {
    state.PauseTiming();
    dir.remove("raw.sqlite");
    {
      RawTable raw(dir.file("raw.sqlite"));
      state.ResumeTiming();
      raw.insert_all();
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_RawBatchInsert)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KvBatchInsert(benchmark::State& state) {
  BenchDir dir;
  lumerk::Runtime rt(1, 1);
  for (auto _ : state) {
    state.PauseTiming();
    dir.remove("kv.sqlite");
    {
      auto db = open_kv(dir.file("kv.sqlite"));
      state.ResumeTiming();
      // Building the batch is part of the caller's cost.
      if (!rt.block_on(db.write(full_batch()))) std::abort();
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_KvBatchInsert)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawPointRead(benchmark::State& state) {
  BenchDir dir;
  RawTable raw(dir.file("raw.sqlite"));
  raw.insert_all();
  const Data& d = data();
  for (auto _ : state) {
    for (int i : d.read_order) benchmark::DoNotOptimize(raw.get(d.keys[i]));
  }
  state.SetItemsProcessed(state.iterations() * kReadsPerIteration);
}
BENCHMARK(BM_RawPointRead)->Unit(benchmark::kMicrosecond)->UseRealTime();

lumerk::Awaitable<void> read_all(KeyValueDatabase db) {
  const Data& d = data();
  for (int i : d.read_order) {
    auto v = co_await db.get(0, lumerk::as_bytes(d.keys[i]));
    if (!v || !*v) std::abort();
    benchmark::DoNotOptimize(v);
  }
}

void BM_KvPointRead(benchmark::State& state) {
  BenchDir dir;
  lumerk::Runtime rt(1, 1);
  auto db = open_kv(dir.file("kv.sqlite"));
  if (!rt.block_on(db.write(full_batch()))) std::abort();
  for (auto _ : state) rt.block_on(read_all(db));
  state.SetItemsProcessed(state.iterations() * kReadsPerIteration);
}
BENCHMARK(BM_KvPointRead)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace bench_kv_database

namespace bench_kv_database {
// The floor of every call: one empty command handed to a worker and back.
lumerk::Awaitable<void> round_trips(lumerk::Worker& worker) {
  for (int i = 0; i < kReadsPerIteration; ++i) {
    auto rx = worker.send([](lumerk::Connection&) { return 1; });
    auto r = co_await rx.receive(std::chrono::microseconds(25));
    benchmark::DoNotOptimize(r);
  }
}

void BM_WorkerRoundTrip(benchmark::State& state) {
  BenchDir dir;
  lumerk::Runtime rt(1, 1);
  auto worker = lumerk::Worker::start(dir.file("w.sqlite"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).value();
  for (auto _ : state) rt.block_on(round_trips(*worker));
  state.SetItemsProcessed(state.iterations() * kReadsPerIteration);
}
BENCHMARK(BM_WorkerRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
}  // namespace bench_kv_database

LUMERK_BENCHMARK_MAIN()
