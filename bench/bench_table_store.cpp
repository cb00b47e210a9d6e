// Tables of the table store against the key-value database beneath them, in
// the same run and on the same data: transaction commits of 1,000 rows and
// point loads of 1,000 keys (100-byte values), through a table with the
// device key (compression and encryption), through a table without a key
// (compression only), and straight through the database. Compare the
// items-per-second figures of each Raw/Plain/Encrypted triple.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kv_database/key_value_database.h"
#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/table_store/table_db.h"
#include "lumerk_tools/runtime.h"

namespace bench_table_store {

using lumerk::Awaitable;
using lumerk::ByteBuffer;
using lumerk::KeyValueDatabase;
using lumerk::TableDB;

constexpr int kRows = 1000;
constexpr int kValueSize = 100;

struct Data {
  std::vector<ByteBuffer> keys;
  std::vector<ByteBuffer> values;
  std::vector<int> read_order;
  Data() {
    std::mt19937 rng(42);
    for (int i = 0; i < kRows; ++i) {
      const std::string k = fmt::format("key-{:08}", i);
      keys.emplace_back(k.begin(), k.end());
      // Half repetitive, half random: values of the core compress somewhat.
      ByteBuffer v(kValueSize);
      for (int j = 0; j < kValueSize; ++j)
        v[j] = j < kValueSize / 2 ? static_cast<uint8_t>('a' + j % 4) : static_cast<uint8_t>(rng());
      values.push_back(std::move(v));
    }
    for (int i = 0; i < kRows; ++i) read_order.push_back(static_cast<int>(rng() % kRows));
  }
};
const Data& data() {
  static const Data d;
  return d;
}

enum class Mode { Raw, Plain, Encrypted };

// One database file, reached raw or through a table handle.
class Bench {
 public:
  explicit Bench(Mode mode)
      : dir_(std::filesystem::temp_directory_path() / fmt::format("lumerk-bench-ts-{}", ::getpid())), mode_(mode) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    components_ = std::make_shared<lumerk::ComponentDirectory>();
    auto crypto = lumerk::Crypto::create_registered(components_);
    auto config = std::make_shared<const lumerk::LumerkConfig>();
    registry_ = std::make_shared<lumerk::TableRegistry>(
        lumerk::TableRegistry{components_, [config] { return config; }, "bench"});
    db_ = KeyValueDatabase::open((dir_ / "table").string(), {}).value();
    std::optional<lumerk::SharedSecret> key;
    if (mode == Mode::Encrypted) key = (*crypto->get(lumerk::kCryptoKindLMK0))->random_shared_secret();
    if (mode != Mode::Raw) table_ = rt_.block_on(TableDB::create("bench", registry_, *db_, key, key, 1)).value();
  }
  ~Bench() {
    table_.reset();
    db_.reset();
    components_->release_all();
    std::filesystem::remove_all(dir_);
  }

  void commit_all() { rt_.block_on(commit_all_impl(this)); }
  void load_all() { rt_.block_on(load_all_impl(this)); }

 private:
  static Awaitable<void> commit_all_impl(Bench* self) {
    const Data& d = data();
    if (self->mode_ == Mode::Raw) {
      lumerk::DBTransaction tx;
      for (int i = 0; i < kRows; ++i) tx.put(0, d.keys[i], d.values[i]);
      if (!co_await self->db_->write(std::move(tx))) std::abort();
      co_return;
    }
    auto tx = self->table_->begin_transaction();
    for (int i = 0; i < kRows; ++i)
      if (!co_await tx.store(0, d.keys[i], d.values[i])) std::abort();
    if (!co_await std::move(tx).commit()) std::abort();
  }
  static Awaitable<void> load_all_impl(Bench* self) {
    const Data& d = data();
    for (int i : d.read_order) {
      if (self->mode_ == Mode::Raw) {
        auto v = co_await self->db_->get(0, d.keys[i]);
        if (!v || !*v) std::abort();
        benchmark::DoNotOptimize(v);
      } else {
        auto v = co_await self->table_->load(0, d.keys[i]);
        if (!v || !*v) std::abort();
        benchmark::DoNotOptimize(v);
      }
    }
  }

  lumerk::Runtime rt_{1, 2};
  std::filesystem::path dir_;
  Mode mode_;
  lumerk::ComponentDirectoryHandle components_;
  lumerk::TableRegistryHandle registry_;
  std::optional<KeyValueDatabase> db_;
  std::optional<TableDB> table_;
};

void BM_Commit(benchmark::State& state) {
  Bench bench(static_cast<Mode>(state.range(0)));
  for (auto _ : state) bench.commit_all();
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Commit)->ArgName("raw0_plain1_encrypted2")->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Load(benchmark::State& state) {
  Bench bench(static_cast<Mode>(state.range(0)));
  bench.commit_all();
  for (auto _ : state) bench.load_all();
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Load)->ArgName("raw0_plain1_encrypted2")->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace bench_table_store
