// A started storage manager over real storage components (protected store
// on its fallback file, crypto, table store on SQLite) in a temporary
// folder, with helpers to put records into its local store, read them back
// and look at its offline write queue, its "stor" lines and the value
// changes its update callback received.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lumerk_core/lumerk_config/update.h"
#include "lumerk_core/routing_table/routing_domains/tests/component_slot.h"
#include "lumerk_core/storage_manager/record_encryption.h"
#include "lumerk_core/storage_manager/record_store/record_json.h"
#include "lumerk_core/storage_manager/record_store/record_store_commit.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/record_store_table.h"
#include "lumerk_core/storage_manager/record_store/tests/record_fixtures.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_core/table_store/tests/table_store_test_support.h"
#include "lumerk_tools/testing/manual_clock.h"

namespace lumerk::local_store_testing {

using namespace record_test;

inline OpaqueRecordKey okey(uint8_t n) { return typed<OpaqueRecordKey>(n, 32); }
inline RecordKey full_key(uint8_t n) {
  return RecordKey(kCryptoKindLMK0, BareRecordKey{BareOpaqueRecordKey(std::vector<uint8_t>(32, n)), std::nullopt});
}
// A value with `seq` and 16 data bytes of `fill`.
inline std::shared_ptr<const SignedValueData> val(ValueSeqNum seq, uint8_t fill = 0xab) {
  return value(seq, 16, fill).signed_value_data;
}
inline KeyPair signer_of(uint8_t n) {
  return make_key_pair(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, n)),
                       BareSecretKey(std::vector<uint8_t>(32, static_cast<uint8_t>(n + 1))));
}
inline ValueSubkeyRangeSet subkeys(std::initializer_list<uint32_t> list) {
  ValueSubkeyRangeSet s;
  for (uint32_t k : list) s.insert(k, k);
  return s;
}

// The value changes the application received, with a hook a test may set
// to act from inside the callback (before the change is recorded).
struct ValueChangeSink {
  std::mutex mutex;
  std::vector<ValueChangeReport> received;                  // under mutex
  std::function<void(const ValueChangeReport&)> on_change;  // set before the changes come

  void handle(LumerkUpdate update) {
    auto* report = std::get_if<ValueChangeReport>(&update.payload);
    if (!report) return;
    if (on_change) on_change(*report);
    std::lock_guard lock(mutex);
    received.push_back(std::move(*report));
  }
  std::vector<ValueChangeReport> take() {
    std::lock_guard lock(mutex);
    return std::exchange(received, {});
  }
};

class LocalStoreFixture : public ::testing::Test {
 protected:
  explicit LocalStoreFixture(bool manual_clock = false) {
    if (manual_clock) clock_.emplace();
    core_ = std::make_unique<tstest::Core>(rt_, tstest::test_config(dir_.path()));
    EXPECT_TRUE(core_->start().has_value());
    registry_.emplace(make_registry());
    registry_->register_component([](const LumerkComponentRegistry& r) { return std::make_shared<StorageManager>(r); });
    auto started = rt_.block_on(sm().init());
    EXPECT_TRUE(started.has_value()) << started.error().to_string();
  }
  // A registry with the storage components (the update callback records
  // value changes), without a storage manager.
  LumerkComponentRegistry make_registry() {
    LumerkComponentRegistry registry = LumerkComponentRegistry::create(
        LumerkStartupOptions{std::make_shared<const UpdateCallbackFn>(
                                 [sink = value_changes_](LumerkUpdate update) { sink->handle(std::move(update)); }),
                             std::make_shared<const LumerkConfig>(tstest::test_config(dir_.path()))});
    std::shared_ptr<Crypto> crypto = core_->registry()->components->lookup<Crypto>();
    registry.register_component([crypto](const LumerkComponentRegistry& r) {
      return std::make_shared<lumerk::testing::ComponentSlot<Crypto>>(r, crypto, "Crypto");
    });
    record_test::serve_table_store(registry, core_->tstore());
    return registry;
  }

  ~LocalStoreFixture() override {
    set_commit_fault_for_testing(std::nullopt);
    rt_.block_on(sm().terminate());
    registry_.reset();
    core_.reset();
  }

  // Replaces the storage manager by a started one made with `routines`
  // (over the same stores' folder and components).
  void restart_with_routines(StorageManagerTaskRoutines routines) {
    rt_.block_on(sm().terminate());
    registry_.emplace(make_registry());
    registry_->register_component(
        [routines](const LumerkComponentRegistry& r) { return std::make_shared<StorageManager>(r, routines); });
    auto started = rt_.block_on(sm().init());
    EXPECT_TRUE(started.has_value()) << started.error().to_string();
  }

  StorageManager& sm() { return *registry_->lookup<StorageManager>(); }
  LocalRecordStore store() { return *sm().local_record_store(); }

  template <class T>
  T run(Awaitable<T> op) {
    return rt_.block_on(std::move(op));
  }

  // A stored local record of four subkeys without values.
  void add_record(uint8_t n) {
    LocalRecord r = local_record();
    r.stored_subkeys = ValueSubkeyRangeSet();
    r.subkey_count = 4;
    r.subkey_seqs.assign(4, kNoValueSeqNum);
    r.subkey_sizes.assign(4, 0);
    r.record_data_size = 0;
    r.detail.transaction_membership.reset();
    r.detail.nodes.clear();
    auto added = run(store().new_record(okey(n), std::move(r)));
    ASSERT_TRUE(added.has_value()) << added.error().to_string();
  }
  // The local value of a subkey, read as the storage manager reads it.
  std::optional<SignedValueData> local_value(uint8_t n, uint32_t subkey) {
    auto got = run(get_local_subkey(store(), okey(n), subkey, false));
    EXPECT_TRUE(got.has_value()) << got.error().to_string();
    if (!got || !got->opt_value) return std::nullopt;
    return **got->opt_value;
  }
  // The same for a record by its key.
  std::optional<SignedValueData> local(const RecordKey& key, uint32_t subkey) {
    auto got = run(get_local_subkey(store(), OpaqueRecordKey(key.kind(), key.value().key), subkey, false));
    EXPECT_TRUE(got.has_value()) << got.error().to_string();
    if (!got || !got->opt_value) return std::nullopt;
    return **got->opt_value;
  }
  // The plain form of a value of the record (the test must have put the
  // Crypto component into the registry's directory); nothing when it does
  // not decrypt.
  std::optional<ValueData> decrypted(const RecordKey& key, const SignedValueData& value) {
    auto plain = run(decrypt_value_data(registry_->component_directory(), key, value.value_data));
    if (!plain) return std::nullopt;
    return *plain;
  }
  std::optional<RecordData> subkey_row(uint8_t n, uint32_t subkey) {
    return run(store().settings().table.load_json<RecordData>(kSubkeyRowsColumn,
                                                              SubkeyTableKey{okey(n), subkey}.bytes()))
        .value();
  }
  std::optional<TransactionMembership> membership(uint8_t n) {
    return store().transaction_membership_of(okey(n)).value();
  }

  OfflineSubkeyWriteMap queue() {
    return sm().with_inner([](const StorageManagerInner& inner) { return inner.offline_subkey_writes; });
  }
  void set_queue(const std::vector<std::pair<OpaqueRecordKey, OfflineSubkeyWrite>>& entries) {
    sm().with_inner([&](StorageManagerInner& inner) {
      inner.offline_subkey_writes.clear();
      for (const auto& [key, entry] : entries) inner.offline_subkey_writes.insert_or_assign(key, entry);
    });
  }

  // Waits in real time (the runtime's threads go on meanwhile) until
  // `done` holds; false after 10 s.
  template <class F>
  static bool eventually(F done) {
    for (int i = 0; i < 10'000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }

  std::vector<std::string> lines(log::Level level, std::string_view prefix = {}) {
    std::vector<std::string> out;
    for (const auto& r : logs_->matching(level, "stor"))
      if (r.message.starts_with(prefix)) out.push_back(r.message);
    return out;
  }

  std::shared_ptr<ValueChangeSink> value_changes_ = std::make_shared<ValueChangeSink>();
  std::optional<lumerk::testing::ScopedManualClock> clock_;
  Runtime rt_{2, 2};
  lumerk::testing::TempDir dir_;
  log::ScopedCapture logs_;
  std::unique_ptr<tstest::Core> core_;
  std::optional<LumerkComponentRegistry> registry_;
};

}  // namespace lumerk::local_store_testing
