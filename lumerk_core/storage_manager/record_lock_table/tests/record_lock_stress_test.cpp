// Many tasks on a multi-threaded runtime mixing every lock operation of the
// storage manager's table over a few records, a fifth of them given up while
// they may still wait. Each holder checks that nothing it excludes is held
// beside it; all tasks finish within a bound, and the table is empty after.
// Meant to run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <random>

#include "lumerk_core/storage_manager/record_lock_table/tests/lock_test_support.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::record_lock_stress_test {
namespace {

using record_lock_testing::record_key;
using record_lock_testing::test_registry;

using SM = StorageManagerLockPurpose;
using SMSub = StorageManagerSubkeyLockPurpose;

constexpr unsigned kTasks = 64;
constexpr unsigned kRecords = 16;
constexpr unsigned kSubkeys = 4;
constexpr unsigned kRounds = 60;

// Holders of one record's locks, by kind.
struct Holders {
  std::atomic<int> lifetime_write{0}, watch{0}, transaction{0}, peek{0};
  std::array<std::atomic<int>, kSubkeys> subkey{};
  int subkeys() const {
    int n = 0;
    for (const auto& s : subkey) n += s.load();
    return n;
  }
};

struct World {
  explicit World(const LumerkComponentRegistry& registry) : table(registry) {}
  StorageManagerRecordLockTable table;
  std::array<Holders, kRecords> holders;
  std::atomic<uint64_t> granted{0}, given_up{0};
};

// Counts a holder in while it holds, checking what it excludes.
class Holding {
 public:
  Holding(Holders& h, RecordLockKind kind) : counter_(counter_of(h, kind)) {
    const int before = counter_.fetch_add(1);
    EXPECT_EQ(h.lifetime_write.load() - (kind == RecordLockKind::LifetimeWrite ? 1 : 0), 0);
    if (kind == RecordLockKind::LifetimeWrite) {
      EXPECT_EQ(before, 0);
      EXPECT_EQ(h.watch.load() + h.transaction.load() + h.peek.load() + h.subkeys(), 0);
    } else if (kind == RecordLockKind::Watch) {
      EXPECT_EQ(before, 0);
    } else {
      EXPECT_EQ(before, 0);
      EXPECT_EQ(h.subkeys(), 0);
    }
  }
  Holding(Holders& h, uint32_t subkey) : counter_(h.subkey[subkey]) {
    EXPECT_EQ(counter_.fetch_add(1), 0);
    EXPECT_EQ(h.lifetime_write.load() + h.transaction.load(), 0);
  }
  explicit Holding(Holders& h) : counter_(h.peek) {
    counter_.fetch_add(1);
    EXPECT_EQ(h.lifetime_write.load(), 0);
  }
  ~Holding() { counter_.fetch_sub(1); }
  Holding(const Holding&) = delete;
  Holding& operator=(const Holding&) = delete;

 private:
  static std::atomic<int>& counter_of(Holders& h, RecordLockKind kind) {
    if (kind == RecordLockKind::LifetimeWrite) return h.lifetime_write;
    if (kind == RecordLockKind::Watch) return h.watch;
    return h.transaction;
  }
  std::atomic<int>& counter_;
};

// The operation's guard, or nothing when it was given up (a deadline of 0
// or 1 ms, which races the grant against the cancellation).
template <class G>
Awaitable<std::optional<G>> maybe_given_up(Awaitable<G> op, bool give_up, unsigned ms) {
  if (!give_up) co_return co_await std::move(op);
  auto r = co_await timeout(ms, std::move(op));
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

unsigned pick_below(std::mt19937& rng, std::size_t n) { return static_cast<unsigned>(rng() % n); }

Awaitable<void> worker(World* w, unsigned seed) {
  std::mt19937 rng(seed);
  const std::array<SM, 6> purposes = {SM::Create, SM::Open,          SM::Delete,
                                      SM::Watch,  SM::TransactBegin, SM::TransactEndAndCommit};
  for (unsigned round = 0; round < kRounds; ++round) {
    const unsigned r = pick_below(rng, kRecords);
    const OpaqueRecordKey key = record_key(static_cast<uint8_t>(r));
    const bool give_up = pick_below(rng, 5) == 0;
    const unsigned ms = pick_below(rng, 2);
    switch (pick_below(rng, 4)) {
      case 0: {
        const SM purpose = purposes[pick_below(rng, purposes.size())];
        auto op = w->table.lock_record(key, purpose);
        auto g = co_await maybe_given_up(std::move(op), give_up, ms);
        if (!g) {
          ++w->given_up;
          break;
        }
        ++w->granted;
        Holding holding(w->holders[r], StorageManagerRecordLockTable::kind_of(purpose));
        co_await yield_now();
        break;
      }
      case 1: {
        const SM purpose = purposes[pick_below(rng, purposes.size())];
        std::vector<OpaqueRecordKey> keys;
        std::vector<unsigned> records;
        for (unsigned i = 0, n = 1 + pick_below(rng, 3); i < n; ++i) {
          records.push_back(pick_below(rng, kRecords));
          keys.push_back(record_key(static_cast<uint8_t>(records.back())));
        }
        auto op = w->table.lock_records(std::move(keys), purpose);
        auto g = co_await maybe_given_up(std::move(op), give_up, ms);
        if (!g) {
          ++w->given_up;
          break;
        }
        ++w->granted;
        std::sort(records.begin(), records.end());
        records.erase(std::unique(records.begin(), records.end()), records.end());
        EXPECT_EQ(g->size(), records.size());
        std::vector<std::unique_ptr<Holding>> holding;
        for (unsigned rec : records)
          holding.push_back(
              std::make_unique<Holding>(w->holders[rec], StorageManagerRecordLockTable::kind_of(purpose)));
        co_await yield_now();
        break;
      }
      case 2: {
        auto op = w->table.peek_lock(key);
        auto g = co_await maybe_given_up(std::move(op), give_up, ms);
        if (!g) {
          ++w->given_up;
          break;
        }
        ++w->granted;
        Holding holding(w->holders[r]);
        co_await yield_now();
        break;
      }
      default: {
        const uint32_t subkey = pick_below(rng, kSubkeys);
        auto op = w->table.lock_subkey(key, subkey, SMSub::Set);
        auto g = co_await maybe_given_up(std::move(op), give_up, ms);
        if (!g) {
          ++w->given_up;
          break;
        }
        ++w->granted;
        Holding holding(w->holders[r], subkey);
        co_await yield_now();
        break;
      }
    }
  }
}

Awaitable<void> all_workers(World* w) {
  std::vector<MustJoinHandle<void>> tasks;
  for (unsigned t = 0; t < kTasks; ++t) tasks.push_back(spawn("lock stress", worker(w, 1000 + t)));
  for (auto& task : tasks) co_await task.join();
}

TEST(RecordLockStress, MixedLocksWithGivenUpWaitsFinishAndLeaveTheTableEmpty) {
  log::ScopedCapture capture;  // the given-up waits' recorder lines
  const LumerkComponentRegistry registry = test_registry();
  World world(registry);
  {
    Runtime rt{4};
    const bool finished = rt.block_on([](World* w) -> Awaitable<bool> {
      auto run = all_workers(w);
      auto done = co_await timeout(120'000, std::move(run));
      co_return done.has_value();
    }(&world));
    EXPECT_TRUE(finished);
  }
  EXPECT_GT(world.granted.load(), kTasks * kRounds / 2);
  EXPECT_GT(world.given_up.load(), 0u);
  // A look-up that creates nothing sweeps every expired entry.
  EXPECT_EQ(world.table.purpose_state(record_key(200)), StorageManagerRecordLockTable::PurposeState{});
  EXPECT_EQ(world.table.entry_count(), 0u);
}

}  // namespace
}  // namespace lumerk::record_lock_stress_test
