// The storage manager over real storage components (protected store in its
// fallback file, crypto, table store on SQLite in a temporary folder): its
// start-up and the restore of its metadata across restarts from the same
// folder, the record key checks, the local opening of stored records, the
// value-change delivery and the online flag. Its place in a whole core is
// the core start-up tests'.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/lumerk_config/update.h"
#include "lumerk_core/protected_store/protected_store.h"
#include "lumerk_core/routing_table/routing_domains/tests/component_slot.h"
#include "lumerk_core/storage_manager/fanout_context.h"
#include "lumerk_core/storage_manager/record_store/record_json.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/commit_action.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/record_store_table.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/record_table_keys.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_core/storage_manager/metadata/storage_metadata_json.h"
#include "lumerk_core/table_store/compression.h"
#include "lumerk_core/table_store/table_store.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::storage_manager_test {
namespace {

namespace fs = std::filesystem;

template <class T>
T typed(uint8_t fill, std::size_t size = 32) {
  return T(kCryptoKindLMK0, typename T::bare_type(std::vector<uint8_t>(size, fill)));
}
OpaqueRecordKey opaque(uint8_t fill) { return typed<OpaqueRecordKey>(fill); }
RecordKey record_key(uint8_t fill, std::optional<std::size_t> encryption_key_size = std::nullopt,
                     std::size_t key_size = 32, CryptoKind kind = kCryptoKindLMK0) {
  std::optional<BareSharedSecret> encryption;
  if (encryption_key_size) encryption = BareSharedSecret(std::vector<uint8_t>(*encryption_key_size, 0xee));
  return RecordKey(kind, BareRecordKey{BareOpaqueRecordKey(std::vector<uint8_t>(key_size, fill)), encryption});
}
std::span<const uint8_t> b(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
ByteBuffer bytes(std::string_view s) { return ByteBuffer(s.begin(), s.end()); }

KeyPair owner_pair() {
  return make_key_pair(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 0x01)),
                       BareSecretKey(std::vector<uint8_t>(32, 0x02)));
}
KeyPair other_pair() {
  return make_key_pair(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 0x03)),
                       BareSecretKey(std::vector<uint8_t>(32, 0x04)));
}

// A stored record with a three-subkey DFLT schema owned by owner_pair(),
// no values.
LocalRecord stored_record(SafetySelection safety) {
  auto descriptor = std::make_shared<const SignedValueDescriptor>(SignedValueDescriptor{
      key_pair_public(owner_pair()), {0x44, 0x46, 0x4c, 0x54, 0x03, 0x00}, typed<Signature>(0x05, 64)});
  return LocalRecord{descriptor, 3,
                     {},         {kNoValueSeqNum, kNoValueSeqNum, kNoValueSeqNum},
                     {0, 0, 0},  1700000000000000,
                     0,          LocalRecordDetail(std::move(safety))};
}

// The four metadata values a previous run saved.
struct SavedMetadata {
  OfflineSubkeyWriteMap offline;
  OutboundWatchManagerPersisted watches;
  RehydrationRequestMap rehydration;
  DescriptorCacheList cache;

  static SavedMetadata sample() {
    SavedMetadata m;
    m.offline.insert_or_assign(
        opaque(0x21),
        OfflineSubkeyWrite{SafetySelection::unsafe(Sequencing::PreferOrdered), ValueSubkeyRangeSet::single(2), {}});
    m.watches.per_node_states.emplace(
        PerNodeKey{record_key(0x22), typed<NodeId>(0x23)},
        OutboundWatchPerNodeState{7, SafetySelection::unsafe(), std::nullopt, 1000, 3, std::nullopt});
    m.rehydration.emplace(opaque(0x24), RehydrationRequest{ValueSubkeyRangeSet::single(0), 5});
    m.cache = {DescriptorCacheKey{opaque(0x25), typed<NodeId>(0x26)},
               DescriptorCacheKey{opaque(0x27), typed<NodeId>(0x28)}};
    return m;
  }
  std::string text(std::string_view key) const {
    if (key == kOfflineSubkeyWritesKey) return storage_metadata_offline_writes_to_json(offline).value();
    if (key == kOutboundWatchManagerKey) return storage_metadata_watch_manager_to_json(watches).value();
    if (key == kRehydrationRequestsKey) return storage_metadata_rehydration_to_json(rehydration).value();
    return storage_metadata_descriptor_cache_to_json(cache).value();
  }
};

// What the application's update callback received.
struct Updates {
  std::mutex mutex;
  std::vector<LumerkUpdate> received;
  std::function<void()> on_update;  // runs inside the callback
};

// One core's storage components (protected store, crypto, table store,
// started) and its storage manager (not started) in `dir`.
class Node {
 public:
  Node(Runtime& rt, const fs::path& dir, std::shared_ptr<Updates> updates = std::make_shared<Updates>())
      : rt_(rt),
        registry_(LumerkComponentRegistry::create(
            LumerkStartupOptions{std::make_shared<const UpdateCallbackFn>([updates](LumerkUpdate u) {
                                   if (updates->on_update) updates->on_update();
                                   std::lock_guard lock(updates->mutex);
                                   updates->received.push_back(std::move(u));
                                 }),
                                 std::make_shared<const LumerkConfig>(config(dir))})) {
    const ComponentDirectoryHandle& directory = registry_.component_directory();
    std::shared_ptr<const LumerkConfig> cfg = registry_.config();
    pstore_ = std::make_shared<ProtectedStore>(
        [cfg] {
          ProtectedStoreConfig p;
          p.program_name = cfg->program_name;
          p.directory = cfg->protected_store.directory;
          p.allow_insecure_fallback = cfg->protected_store.allow_insecure_fallback;
          p.always_use_insecure_storage = cfg->protected_store.always_use_insecure_storage;
          return p;
        },
        std::string(registry_.log_key()));
    directory->register_component<ProtectedStore>(pstore_);
    std::shared_ptr<Crypto> crypto = Crypto::create_registered(directory);
    tstore_ = TableStore::create_registered(std::make_shared<const TableRegistry>(
        TableRegistry{directory, [cfg] { return cfg; }, std::string(registry_.log_key())}));
    registry_.register_component([crypto](const LumerkComponentRegistry& r) {
      return std::make_shared<lumerk::testing::ComponentSlot<Crypto>>(r, crypto, "Crypto");
    });
    registry_.register_component([t = tstore_](const LumerkComponentRegistry& r) {
      return std::make_shared<lumerk::testing::ComponentSlot<TableStore>>(r, t, "TableStore");
    });
    registry_.register_component([](const LumerkComponentRegistry& r) { return std::make_shared<StorageManager>(r); });
    auto p = rt_.block_on(pstore_->init());
    EXPECT_TRUE(p) << p.error().to_string();
    auto t = rt_.block_on(tstore_->init());
    EXPECT_TRUE(t) << t.error().to_string();
    rt_.block_on(tstore_->post_init());
  }
  ~Node() {
    // Shut-down is once per start-up; some tests leave it never started.
    if (sm().startup_lock().is_started()) rt_.block_on(sm().terminate());
    rt_.block_on(tstore_->pre_terminate());
    rt_.block_on(tstore_->terminate());
    rt_.block_on(pstore_->terminate());
  }

  static LumerkConfig config(const fs::path& dir) {
    LumerkConfig c = LumerkConfig::new_with_directories("lumerk_test", "org", "", dir, dir);
    c.protected_store.always_use_insecure_storage = true;
    c.protected_store.allow_insecure_fallback = true;
    return c;
  }

  StorageManager& sm() const { return *registry_.lookup<StorageManager>(); }
  TableStore& tables() const { return *registry_.lookup<TableStore>(); }
  const LumerkComponentRegistry& registry() const { return registry_; }
  Result<void, ErrorReport> start() { return rt_.block_on(sm().init()); }
  // The shut-down saves the manager's own metadata: what a test writes to
  // the table for the next start goes in after it.
  void stop() { rt_.block_on(sm().terminate()); }

  TableDB open(std::string_view name, uint32_t columns = 1) {
    auto t = rt_.block_on(tables().open(std::string(name), columns));
    EXPECT_TRUE(t) << t.error().to_string();
    return *t;
  }
  std::optional<ByteBuffer> stored(const TableDB& t, std::string_view key) {
    return rt_.block_on(t.load(StorageManager::kMetadataColumn, b(key))).value();
  }
  void store(const TableDB& t, std::string_view key, std::string_view text) {
    ASSERT_TRUE(rt_.block_on(t.store(StorageManager::kMetadataColumn, b(key), b(text))));
  }
  // A stored form that no read can decode.
  void break_stored(const TableDB& t, std::string_view key) {
    ByteBuffer stored_key = rt_.block_on(t.maybe_encrypt(compress_sized(bytes(key)), true));
    DBTransaction tx;
    tx.put(StorageManager::kMetadataColumn, stored_key, ByteBuffer{1, 2, 3});
    ASSERT_TRUE(rt_.block_on(t.unlocked_inner()->database.write(std::move(tx))));
  }
  fs::path table_file(const TableDB& t) const {
    return fs::path(registry_.config()->table_store.directory) / t.unlocked_inner()->table;
  }
  StorageManagerRecordLock lock(const OpaqueRecordKey& key) {
    return rt_.block_on(sm().record_lock_table().lock_record(key, StorageManagerLockPurpose::Open));
  }

 private:
  Runtime& rt_;
  LumerkComponentRegistry registry_;
  std::shared_ptr<ProtectedStore> pstore_;
  std::shared_ptr<TableStore> tstore_;
};

// Another connection's write lock on a table's file: reads go on, writes
// fail once SQLite's busy time-out has passed.
class WriteLock {
 public:
  explicit WriteLock(const fs::path& file) {
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~WriteLock() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

struct StorageManagerTest : ::testing::Test {
  Runtime rt{2};
  testing::TempDir dir;
  log::ScopedCapture capture;

  std::vector<std::string> lines(log::Level level, std::string_view prefix = {}) {
    std::vector<std::string> out;
    for (const auto& r : capture->matching(level, "stor"))
      if (r.message.starts_with(prefix)) out.push_back(r.message);
    return out;
  }
  // A first run that made the tables and left `saved` in the metadata.
  void first_run(const SavedMetadata& saved) {
    Node node(rt, dir.path());
    ASSERT_TRUE(node.start());
    node.stop();
    TableDB metadata = node.open(StorageManager::kMetadataTable);
    for (std::string_view key : kStorageMetadataKeys) node.store(metadata, key, saved.text(key));
  }
};

TEST_F(StorageManagerTest, FirstStartMakesTheTablesUsesTheDefaultsAndASecondStartChangesNothing) {
  Node node(rt, dir.path());
  ASSERT_TRUE(node.start());
  StorageManager& sm = node.sm();
  // The metadata table with one column, each store's table with two.
  EXPECT_EQ(rt.block_on(node.open(StorageManager::kMetadataTable).database_column_count()).value(), 1u);
  for (std::string_view store : {"local_records", "remote_records"})
    EXPECT_EQ(rt.block_on(node.open(store).database_column_count()).value(), 2u) << store;
  std::size_t table_files = 0;
  for (const auto& e : fs::directory_iterator(node.registry().config()->table_store.directory)) {
    const std::string name = e.path().filename().string();
    table_files += !name.ends_with("-wal") && !name.ends_with("-shm");
  }
  EXPECT_EQ(table_files, 4u);  // the three tables and the table store's name map

  // Nothing stored, nothing deleted, every value its default.
  EXPECT_TRUE(rt.block_on(node.open(StorageManager::kMetadataTable).get_keys(0)).value().empty());
  sm.with_inner([](const StorageManagerInner& inner) {
    EXPECT_TRUE(inner.metadata_db);
    EXPECT_EQ(inner.local_record_store->name(), "local");
    EXPECT_EQ(inner.remote_record_store->name(), "remote");
    EXPECT_TRUE(inner.offline_subkey_writes.empty());
    EXPECT_TRUE(inner.rehydration_requests.empty());
    EXPECT_EQ(inner.outbound_watch_manager, OutboundWatchManager());
    EXPECT_TRUE(inner.opened_records.empty());
  });
  EXPECT_TRUE(sm.descriptor_cache().keys().empty());
  EXPECT_FALSE(sm.has_offline_subkey_writes());
  EXPECT_FALSE(sm.has_rehydration_requests());
  EXPECT_TRUE(sm.startup_lock().is_started());
  EXPECT_EQ(lines(log::Level::Debug, "startup storage manager").size(), 1u);

  // A second start-up fails at once and leaves the stores in place.
  const auto* settings = &sm.local_record_store()->settings();
  capture->clear();
  auto again = node.start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "Already started");
  EXPECT_EQ(&sm.local_record_store()->settings(), settings);
  for (const auto& r : capture->records()) EXPECT_NE(r.target, "stor") << r.message;
  EXPECT_TRUE(sm.startup_lock().is_started());
}

TEST_F(StorageManagerTest, MetadataIsRestoredAndOnlyAValueThatDoesNotDecodeIsCleared) {
  const SavedMetadata saved = SavedMetadata::sample();
  enum class Fault { NotJson, Unreadable };
  struct Case {
    std::string_view name;
    std::string_view key;
    Fault fault;
    bool writes_fail;
    bool starts;
    bool key_kept;
  };
  const Case cases[] = {
      {"not JSON: cleared", kOutboundWatchManagerKey, Fault::NotJson, false, true, false},
      {"not JSON, the deletion fails", kOutboundWatchManagerKey, Fault::NotJson, true, true, true},
      {"unreadable: start-up fails", kRehydrationRequestsKey, Fault::Unreadable, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir case_dir;
    {
      Node node(rt, case_dir.path());
      ASSERT_TRUE(node.start());
      node.stop();
      TableDB metadata = node.open(StorageManager::kMetadataTable);
      for (std::string_view key : kStorageMetadataKeys) node.store(metadata, key, saved.text(key));
      if (c.fault == Fault::NotJson)
        node.store(metadata, c.key, "{\"per_node_states\":");
      else
        node.break_stored(metadata, c.key);
    }
    capture->clear();
    Node node(rt, case_dir.path());
    TableDB metadata = node.open(StorageManager::kMetadataTable);
    std::optional<WriteLock> write_lock;
    if (c.writes_fail) write_lock.emplace(node.table_file(metadata));
    auto started = node.start();
    write_lock.reset();
    EXPECT_EQ(bool(started), c.starts) << (started ? "" : started.error().to_string());
    if (c.fault == Fault::NotJson) EXPECT_EQ(node.stored(metadata, c.key).has_value(), c.key_kept);
    const auto cleared = lines(log::Level::Debug, std::string(c.key) + " format changed, clearing: ");
    EXPECT_EQ(cleared.size(), c.writes_fail ? 1u : 0u);
    StorageManager& sm = node.sm();
    if (!c.starts) {
      // The read error keeps the value for the next start: it is still
      // stored, unread; the stores are in place, the metadata not restored.
      EXPECT_FALSE(sm.startup_lock().is_started());
      EXPECT_NE(started.error().to_string().find("failed to read rehydration_requests"), std::string::npos);
      auto raw = rt.block_on(metadata.unlocked_inner()->database.get_keys(StorageManager::kMetadataColumn));
      EXPECT_EQ(raw.value().size(), 4u);
      sm.with_inner([](const StorageManagerInner& inner) {
        EXPECT_TRUE(inner.local_record_store && inner.remote_record_store && inner.metadata_db);
        EXPECT_TRUE(inner.offline_subkey_writes.empty());
      });
      continue;
    }
    // The broken value is the default; the others are restored.
    sm.with_inner([&](const StorageManagerInner& inner) {
      EXPECT_EQ(inner.offline_subkey_writes, saved.offline);
      EXPECT_EQ(inner.outbound_watch_manager, OutboundWatchManager());
      EXPECT_EQ(inner.rehydration_requests, saved.rehydration);
    });
    EXPECT_EQ(sm.descriptor_cache().keys(), saved.cache);
    EXPECT_TRUE(sm.has_offline_subkey_writes());
    EXPECT_TRUE(sm.has_rehydration_requests());
    EXPECT_EQ(node.stored(metadata, kOfflineSubkeyWritesKey), bytes(saved.text(kOfflineSubkeyWritesKey)));
  }
}

TEST_F(StorageManagerTest, TheDescriptorCacheKeepsTheLastKeysOnceEach) {
  auto key = [](uint32_t i) {
    std::vector<uint8_t> v(32, 0);
    v[0] = static_cast<uint8_t>(i);
    v[1] = static_cast<uint8_t>(i >> 8);
    return DescriptorCacheKey{OpaqueRecordKey(kCryptoKindLMK0, BareOpaqueRecordKey(v)), typed<NodeId>(0x31)};
  };
  DescriptorCacheList long_list;
  for (uint32_t i = 0; i < 2600; ++i) long_list.push_back(key(i));
  const DescriptorCacheList last(long_list.end() - 2560, long_list.end());
  struct Case {
    std::string_view name;
    DescriptorCacheList stored;
    DescriptorCacheList expected;
  };
  const Case cases[] = {
      {"longer than the capacity", long_list, last},
      {"a repeated key", {key(1), key(2), key(1)}, {key(2), key(1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir case_dir;
    {
      Node node(rt, case_dir.path());
      ASSERT_TRUE(node.start());
      node.stop();
      node.store(node.open(StorageManager::kMetadataTable), kDescriptorCacheKey,
                 storage_metadata_descriptor_cache_to_json(c.stored).value());
    }
    Node node(rt, case_dir.path());
    ASSERT_TRUE(node.start());
    EXPECT_EQ(node.sm().descriptor_cache().keys(), c.expected);
  }
}

TEST_F(StorageManagerTest, AFailedRemoteStoreLeavesNothingAndALaterStartUpSucceeds) {
  Node node(rt, dir.path());
  // A handle on the remote store's table with fewer columns than the store
  // asks for: the store's open fails while it is held.
  std::optional<TableDB> holder = node.open("remote_records", 1);
  auto failed = node.start();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("database must be closed before increasing column count"),
            std::string::npos)
      << failed.error().to_string();
  node.sm().with_inner([](const StorageManagerInner& inner) {
    EXPECT_FALSE(inner.metadata_db);
    EXPECT_FALSE(inner.local_record_store);
    EXPECT_FALSE(inner.remote_record_store);
  });
  EXPECT_FALSE(node.sm().startup_lock().is_started());

  holder.reset();
  auto started = node.start();
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_TRUE(node.sm().remote_record_store());
}

TEST_F(StorageManagerTest, RecordKeyChecks) {
  Node node(rt, dir.path());
  struct Case {
    std::string_view name;
    RecordKey key;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"another kind, wrong length too", record_key(1, std::nullopt, 31, CryptoKind::from_chars("ABCD")),
       "unsupported record key kind"},
      {"31 bytes", record_key(1, std::nullopt, 31), "invalid record key length: 31 != 32"},
      {"33 bytes", record_key(1, std::nullopt, 33), "invalid record key length: 33 != 32"},
      {"well formed", record_key(1), std::nullopt},
      {"32-byte encryption key", record_key(1, 32), std::nullopt},
      {"16-byte encryption key", record_key(1, 16), "invalid encryption key length: 16 != 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = node.sm().check_record_key(c.key);
    if (!c.error)
      EXPECT_TRUE(checked) << checked.error().to_string();
    else
      EXPECT_EQ(checked, err(LumerkAPIError::generic(*c.error)));
  }
}

TEST_F(StorageManagerTest, OpeningAStoredRecord) {
  const SafetySelection first = SafetySelection::unsafe(Sequencing::PreferOrdered);
  const SafetySelection second = SafetySelection::unsafe(Sequencing::EnsureOrdered);
  const OpaqueRecordKey key = opaque(0x41);
  {
    Node node(rt, dir.path());
    ASSERT_TRUE(node.start());
    auto table = rt.block_on(open_record_store_table(node.tables(), "local", node.sm().local_record_store()->limits()));
    ASSERT_TRUE(table);
    ASSERT_TRUE(rt.block_on(
        table->store_json(kRecordRowsColumn, RecordTableKey{key}.bytes(), stored_record(SafetySelection::unsafe()))));
  }
  Node node(rt, dir.path());
  ASSERT_TRUE(node.start());
  StorageManager& sm = node.sm();
  LocalRecordStore store = *sm.local_record_store();
  auto opened = [&] { return sm.with_inner([](const StorageManagerInner& i) { return i.opened_records; }); };
  auto stored_safety = [&] { return store.safety_selection_of(key).value(); };

  // Another record's lock: refused, nothing touched.
  EXPECT_EQ(sm.open_local_record(node.lock(opaque(0x42)), record_key(0x41), owner_pair(), first),
            err(LumerkAPIError::internal("wrong record lock")));
  // A record the store does not hold: nothing.
  EXPECT_FALSE(sm.open_local_record(node.lock(opaque(0x42)), record_key(0x42), owner_pair(), first).value());
  EXPECT_TRUE(opened().empty());
  EXPECT_EQ(stored_safety(), SafetySelection::unsafe());

  // The owner as writer, with an encryption key.
  const RecordKey with_key = record_key(0x41, 32);
  auto descriptor = sm.open_local_record(node.lock(key), with_key, owner_pair(), first);
  ASSERT_TRUE(descriptor && *descriptor) << (descriptor ? "" : descriptor.error().to_string());
  EXPECT_EQ((*descriptor)->key(), with_key);
  EXPECT_EQ((*descriptor)->owner(), key_pair_public(owner_pair()));
  EXPECT_EQ((*descriptor)->owner_secret(), key_pair_secret(owner_pair()));
  EXPECT_EQ((*descriptor)->schema().subkey_count(), 3u);
  EXPECT_EQ(opened().at(key), (OpenedRecord{owner_pair(), first, with_key.value().encryption_key}));
  EXPECT_EQ(stored_safety(), first);
  // Secrets stay out of the debug text.
  const std::string text = sm.debug_text();
  EXPECT_EQ(text.find(owner_pair().value().secret.secret_text()), std::string::npos);
  EXPECT_EQ(text.find(with_key.value().encryption_key->secret_text()), std::string::npos);

  // Another writer gets no owner secret but is kept; reopening without the
  // encryption key clears it, and the new safety selection reaches the
  // stored record.
  descriptor = sm.open_local_record(node.lock(key), record_key(0x41), other_pair(), second);
  ASSERT_TRUE(descriptor && *descriptor);
  EXPECT_EQ((*descriptor)->owner_secret(), std::nullopt);
  EXPECT_EQ(opened().at(key), (OpenedRecord{other_pair(), second, std::nullopt}));
  EXPECT_EQ(stored_safety(), second);
  EXPECT_EQ(opened().size(), 1u);
}

TEST_F(StorageManagerTest, AValueChangeGoesOutOnceTheRecordLockIsReleased) {
  auto updates = std::make_shared<Updates>();
  Node node(rt, dir.path(), updates);
  StorageManager& sm = node.sm();
  const OpaqueRecordKey key = opaque(0x51);
  bool locked_in_callback = false;
  updates->on_update = [&] {
    locked_in_callback = sm.record_lock_table().try_lock_record(key, StorageManagerLockPurpose::Open).has_value();
  };
  const RecordKey full_key = record_key(0x51, 32);
  const ValueData value{3, {1, 2, 3}, key_pair_public(owner_pair())};
  sm.check_record_lock_key(node.lock(key), full_key, ValueSubkeyRangeSet::single(1), 4, value);
  {
    std::lock_guard lock(updates->mutex);
    ASSERT_EQ(updates->received.size(), 1u);
    EXPECT_EQ(updates->received[0].kind(), LumerkUpdate::Kind::ValueChanged);
    const auto& report = std::get<ValueChangeReport>(updates->received[0].payload);
    EXPECT_EQ(report.key, full_key);
    EXPECT_EQ(report.subkeys, ValueSubkeyRangeSet::single(1));
    EXPECT_EQ(report.count, 4u);
    EXPECT_EQ(report.value, value);
  }
  EXPECT_TRUE(locked_in_callback);

  // With another record's lock: nothing sent, one error line, the lock gone.
  capture->clear();
  sm.check_record_lock_key(node.lock(opaque(0x52)), full_key, ValueSubkeyRangeSet::single(1), 4, value);
  EXPECT_EQ(updates->received.size(), 1u);
  EXPECT_EQ(lines(log::Level::Error), std::vector<std::string>{"record lock record key mismatch: " +
                                                               opaque(0x52).to_string() + " != " + key.to_string()});
  EXPECT_TRUE(sm.record_lock_table().try_lock_record(opaque(0x52), StorageManagerLockPurpose::Open));
}

TEST_F(StorageManagerTest, ClearingTheTransactionMembershipIsCommittedAndTouchesTheRecord) {
  const OpaqueRecordKey member = opaque(0x61);
  const OpaqueRecordKey plain = opaque(0x62);
  LocalRecord in_transaction = stored_record(SafetySelection::unsafe());
  in_transaction.detail.transaction_membership = TransactionMembership{{member, plain}, other_pair()};
  const LocalRecord outside = stored_record(SafetySelection::unsafe(Sequencing::PreferOrdered));
  {
    Node node(rt, dir.path());
    ASSERT_TRUE(node.start());
    auto table = rt.block_on(open_record_store_table(node.tables(), "local", node.sm().local_record_store()->limits()));
    ASSERT_TRUE(table);
    ASSERT_TRUE(rt.block_on(table->store_json(kRecordRowsColumn, RecordTableKey{member}.bytes(), in_transaction)));
    ASSERT_TRUE(rt.block_on(table->store_json(kRecordRowsColumn, RecordTableKey{plain}.bytes(), outside)));
  }
  auto read = [](const LocalRecordStore& store, const OpaqueRecordKey& key) {
    return store.with_record_mut(key, [](const LocalRecord& r) { return r; }).value().value();
  };
  {
    Node node(rt, dir.path());
    ASSERT_TRUE(node.start());
    StorageManager& sm = node.sm();
    LocalRecordStore store = *sm.local_record_store();
    EXPECT_TRUE(sm.clear_transaction_membership(member));
    EXPECT_TRUE(sm.clear_transaction_membership(plain));
    // Not stored: nothing to do.
    EXPECT_TRUE(sm.clear_transaction_membership(opaque(0x63)));
    EXPECT_FALSE(store.with_record_mut(opaque(0x63), [](const LocalRecord&) {}).value().has_value());

    const LocalRecord cleared = read(store, member);
    EXPECT_FALSE(cleared.detail.transaction_membership);
    EXPECT_GT(cleared.last_touched_ts, in_transaction.last_touched_ts);
    // Without a membership only the touch time moved.
    LocalRecord touched = read(store, plain);
    EXPECT_GT(touched.last_touched_ts, outside.last_touched_ts);
    touched.last_touched_ts = outside.last_touched_ts;
    EXPECT_EQ(touched, outside);

    auto action = store.lock_inner()->record_index.prepare_commit_action(false);
    ASSERT_TRUE(action);
    // The commit spawns its task: it starts on the runtime.
    auto committed =
        rt.block_on([](LocalRecordStore st, CommitAction<LocalRecordDetail> a) -> Awaitable<APIResult<void>> {
          auto committing = CommitAction<LocalRecordDetail>::commit(st, std::move(a));
          co_return co_await std::move(committing);
        }(store, std::move(*action)));
    ASSERT_TRUE(committed) << committed.error().to_string();
  }
  Node node(rt, dir.path());
  ASSERT_TRUE(node.start());
  LocalRecordStore store = *node.sm().local_record_store();
  EXPECT_FALSE(read(store, member).detail.transaction_membership);
  EXPECT_EQ(read(store, plain).detail, outside.detail);

  // Without a local store.
  StorageManager& sm = node.sm();
  std::optional<LocalRecordStore> kept =
      sm.with_inner([](StorageManagerInner& inner) { return std::exchange(inner.local_record_store, std::nullopt); });
  EXPECT_EQ(sm.clear_transaction_membership(member), err(LumerkAPIError::not_initialized()));
  EXPECT_EQ(fanout_context_for_record(sm, member).error(), LumerkAPIError::not_initialized());
  sm.with_inner([&](StorageManagerInner& inner) { inner.local_record_store = std::move(kept); });
}

TEST_F(StorageManagerTest, TheOnlineFlagFollowsPublicInternetReadiness) {
  Node node(rt, dir.path());
  struct Step {
    RoutingDomain domain;
    bool inbound_ready;
    bool outbound_ready;
    bool online;
  };
  const Step steps[] = {
      {RoutingDomain::PublicInternet, true, true, true},   {RoutingDomain::LocalNetwork, false, false, true},
      {RoutingDomain::PublicInternet, true, false, false}, {RoutingDomain::LocalNetwork, true, true, false},
      {RoutingDomain::PublicInternet, true, true, true},   {RoutingDomain::PublicInternet, false, true, false},
  };
  for (const Step& s : steps) {
    node.sm().on_routing_domain_ready(RoutingDomainReadyEvent{s.domain, s.inbound_ready, s.outbound_ready});
    EXPECT_EQ(node.sm().is_online(), s.online);
  }
}

TEST_F(StorageManagerTest, ARestartedCoreForgetsEveryOutboundTransaction) {
  auto transactions = [](Node& node) {
    return node.sm().with_inner(
        [](const StorageManagerInner& inner) { return inner.outbound_transaction_manager.transactions().size(); });
  };
  {
    Node node(rt, dir.path());
    ASSERT_TRUE(node.start());
    auto begun = node.sm().with_inner([](StorageManagerInner& inner) {
      return inner.outbound_transaction_manager.new_transaction(
          {OutboundTransactionRecordParams{record_key(0x61), owner_pair(), 1, 1, SafetySelection::unsafe(), nullptr}},
          OutboundTransactionKind::Foreground);
    });
    ASSERT_TRUE(begun);
    EXPECT_EQ(transactions(node), 1u);
    EXPECT_TRUE(node.sm().with_inner([](const StorageManagerInner& inner) {
      return inner.outbound_transaction_manager.keepalive_processor() != nullptr;
    }));
    capture->clear();
  }
  // The shut-down let the open transaction go without complaint.
  EXPECT_TRUE(lines(log::Level::Error).empty());
  Node node(rt, dir.path());
  ASSERT_TRUE(node.start());
  EXPECT_EQ(transactions(node), 0u);
  EXPECT_FALSE(node.sm().with_inner([](const StorageManagerInner& inner) {
    return inner.outbound_transaction_manager.transaction_handle_for_record(opaque(0x61)).has_value();
  }));
  EXPECT_EQ(node.sm().with_inner(
                [](const StorageManagerInner& inner) { return inner.outbound_transaction_manager.next_txid(); }),
            0u);
}

}  // namespace
}  // namespace lumerk::storage_manager_test
