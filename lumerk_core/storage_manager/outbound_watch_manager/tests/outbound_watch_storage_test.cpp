// The outbound watches inside the storage manager: their per-node states
// across a restart from the same folder (real metadata table, real routing
// table, the metadata saved by the storage manager), the close of a record, and the watch keepalives the public
// internet ping validator sends to the nodes of a watch set by the tests'
// driver.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lumerk_core/core_context/storage_watch_destinations.h"
#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/lumerk_config/update.h"
#include "lumerk_core/protected_store/protected_store.h"
#include "lumerk_core/routing_table/routing_domains/tests/component_slot.h"
#include "lumerk_core/routing_table/routing_domains/tests/controller_fixture.h"
#include "lumerk_core/routing_table/tests/table_fixture.h"
#include "lumerk_core/storage_manager/outbound_watch_manager/tests/watch_driver.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_core/storage_manager/metadata/storage_metadata_json.h"
#include "lumerk_core/table_store/table_store.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::outbound_watch_storage_test {
namespace {

namespace fs = std::filesystem;

std::span<const uint8_t> b(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

RecordKey record_key(uint8_t fill) {
  return RecordKey(kCryptoKindLMK0, BareRecordKey{BareOpaqueRecordKey(std::vector<uint8_t>(32, fill)), std::nullopt});
}
OpaqueRecordKey opaque(const RecordKey& k) { return OpaqueRecordKey(k.kind(), k.value().key); }
OutboundWatchParameters params(SafetySelection safety = SafetySelection::unsafe()) {
  return OutboundWatchParameters{0, 5, ValueSubkeyRangeSet::single(0), std::nullopt, std::move(safety)};
}
OutboundWatchPerNodeState per_node(uint64_t watch_id, Timestamp expiration = 1'000'000) {
  return OutboundWatchPerNodeState{watch_id, SafetySelection::unsafe(), std::nullopt, expiration, 3, std::nullopt};
}

// One core's storage components and its storage manager in `dir`, with a
// routing table that knows the nodes a test adds to it.
class Node {
 public:
  Node(Runtime& rt, const fs::path& dir)
      : rt_(rt),
        registry_(LumerkComponentRegistry::create(
            LumerkStartupOptions{std::make_shared<const UpdateCallbackFn>([](LumerkUpdate) {}),
                                 std::make_shared<const LumerkConfig>(config(dir))})) {
    const ComponentDirectoryHandle& directory = registry_.component_directory();
    std::shared_ptr<const LumerkConfig> cfg = registry_.config();
    pstore_ = std::make_shared<ProtectedStore>(
        [cfg] {
          ProtectedStoreConfig p;
          p.program_name = cfg->program_name;
          p.directory = cfg->protected_store.directory;
          p.allow_insecure_fallback = true;
          p.always_use_insecure_storage = true;
          return p;
        },
        std::string(registry_.log_key()));
    directory->register_component<ProtectedStore>(pstore_);
    std::shared_ptr<Crypto> crypto = Crypto::create_registered(directory);
    tstore_ = TableStore::create_registered(std::make_shared<const TableRegistry>(
        TableRegistry{directory, [cfg] { return cfg; }, std::string(registry_.log_key())}));
    registry_.register_component([crypto](const LumerkComponentRegistry& r) {
      return std::make_shared<testing::ComponentSlot<Crypto>>(r, crypto, "Crypto");
    });
    registry_.register_component([t = tstore_](const LumerkComponentRegistry& r) {
      return std::make_shared<testing::ComponentSlot<TableStore>>(r, t, "TableStore");
    });
    registry_.register_component([t = table_](const LumerkComponentRegistry& r) {
      return std::make_shared<testing::ComponentSlot<RoutingTable>>(r, t, "RoutingTable");
    });
    registry_.register_component([](const LumerkComponentRegistry& r) { return std::make_shared<StorageManager>(r); });
    EXPECT_TRUE(rt_.block_on(pstore_->init()));
    EXPECT_TRUE(rt_.block_on(tstore_->init()));
    rt_.block_on(tstore_->post_init());
  }
  ~Node() {
    rt_.block_on(sm().pre_terminate());
    rt_.block_on(sm().terminate());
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
  // Start-up, then the post-initialisation that looks the watch nodes up.
  bool start() {
    auto started = rt_.block_on(sm().init());
    EXPECT_TRUE(started) << started.error().to_string();
    auto posted = rt_.block_on(sm().post_init());
    return started && posted;
  }
  void know(const NodeId& id) { testing::TableFixture::add_to(*table_, id); }
  TableDB metadata() {
    auto t = rt_.block_on(registry_.lookup<TableStore>()->open(std::string(StorageManager::kMetadataTable), 1));
    EXPECT_TRUE(t) << t.error().to_string();
    return *t;
  }
  void store(std::string_view key, std::string_view text) {
    ASSERT_TRUE(rt_.block_on(metadata().store(StorageManager::kMetadataColumn, b(key), b(text))));
  }
  bool stored(std::string_view key) {
    return rt_.block_on(metadata().load(StorageManager::kMetadataColumn, b(key))).value().has_value();
  }
  fs::path metadata_file() {
    return fs::path(registry_.config()->table_store.directory) / metadata().unlocked_inner()->table;
  }

 private:
  Runtime& rt_;
  std::shared_ptr<RoutingTable> table_ = testing::TableFixture::make_table();
  LumerkComponentRegistry registry_;
  std::shared_ptr<ProtectedStore> pstore_;
  std::shared_ptr<TableStore> tstore_;
};

// Holds the SQLite write lock of a table file: the table's writes fail.
// The table's own connection may hold the file for a moment when the lock
// is taken, so it waits for it instead of going on without the lock.
class WriteLock {
 public:
  explicit WriteLock(const fs::path& file) {
    EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 30'000);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
  }
  ~WriteLock() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

struct OutboundWatchStorageTest : ::testing::Test {
  Runtime rt{2};
  testing::TempDir dir;
  log::ScopedCapture capture;
  const RecordKey watched = record_key(0x22);
  const PerNodeKey known{watched, testing::node_id(0x30)};
  const PerNodeKey unknown{watched, testing::node_id(0x31)};

  OutboundWatchManagerPersisted saved() const {
    return OutboundWatchManagerPersisted{{{known, per_node(1)}, {unknown, per_node(2)}}};
  }
};

TEST_F(OutboundWatchStorageTest, PerNodeStatesOfKnownNodesComeBackWithTheirNodeRefs) {
  {
    // A first run whose watches were held on both nodes, saved by the
    // metadata save.
    Node first(rt, dir.path());
    first.know(known.node_id);
    first.know(unknown.node_id);
    ASSERT_TRUE(first.start());
    first.sm().with_inner(
        [&](StorageManagerInner& inner) { inner.outbound_watch_manager.per_node_states = saved().per_node_states; });
    ASSERT_TRUE(rt.block_on(first.sm().save_metadata()));
  }
  // The next run's table knows only one of them.
  Node node(rt, dir.path());
  node.know(known.node_id);
  ASSERT_TRUE(node.start());
  node.sm().with_inner([&](const StorageManagerInner& inner) {
    const OutboundWatchManager& m = inner.outbound_watch_manager;
    ASSERT_EQ(m.per_node_states.size(), 1u);
    const OutboundWatchPerNodeState& state = m.per_node_states.at(known);
    ASSERT_TRUE(state.watch_node_ref);
    EXPECT_TRUE(state.watch_node_ref->has_node_id(kCryptoKindLMK0, known.node_id.value()));
    EXPECT_EQ(state.watch_id, 1u);
    EXPECT_TRUE(m.outbound_watches.empty());
    EXPECT_TRUE(m.opt_registry);
  });
}

TEST_F(OutboundWatchStorageTest, AnExpirationStoredAsANumberClearsTheManager) {
  std::string text = storage_metadata_watch_manager_to_json(saved()).value();
  const std::string as_text = "\"expiration\":\"1000000\"";
  for (std::size_t at = text.find(as_text); at != std::string::npos; at = text.find(as_text))
    text.replace(at, as_text.size(), "\"expiration\":1000000");
  for (bool deletion_fails : {false, true}) {
    SCOPED_TRACE(deletion_fails ? "the deletion fails" : "deleted");
    testing::TempDir case_dir;
    Node node(rt, case_dir.path());
    node.know(known.node_id);
    // Stored before the start-up reads it (a shut-down saves its own).
    node.store(kOutboundWatchManagerKey, text);
    capture->clear();
    {
      std::optional<WriteLock> lock;
      if (deletion_fails) lock.emplace(node.metadata_file());
      ASSERT_TRUE(node.start());
    }
    node.sm().with_inner([](const StorageManagerInner& inner) {
      EXPECT_EQ(inner.outbound_watch_manager.persisted(), OutboundWatchManagerPersisted{});
    });
    EXPECT_EQ(node.stored(kOutboundWatchManagerKey), deletion_fails);
    // The line names the deletion's error; a deletion that works clears
    // the value without a word.
    std::size_t lines = 0;
    for (const auto& r : capture->matching(log::Level::Debug, "stor"))
      lines += r.message.starts_with("outbound_watch_manager format changed, clearing: ");
    EXPECT_EQ(lines, deletion_fails ? 1u : 0u);
  }
}

TEST_F(OutboundWatchStorageTest, ClosingARecordWithdrawsItsWatch) {
  Node node(rt, dir.path());
  node.know(known.node_id);
  ASSERT_TRUE(node.start());
  StorageManager& sm = node.sm();
  // A record that is not open takes no watch.
  EXPECT_FALSE(testing::drive_desired_watch(sm, watched, params()));
  auto create = [&] {
    auto made = rt.block_on(
        sm.create_record(kCryptoKindLMK0, DHTSchema(DHTSchemaDFLT{1}), std::nullopt, SafetySelection::unsafe()));
    EXPECT_TRUE(made) << made.error().to_string();
    return made->key();
  };
  const RecordKey stateless = create();
  const RecordKey stated = create();
  ASSERT_TRUE(testing::drive_desired_watch(sm, stateless, params()));
  ASSERT_TRUE(testing::drive_desired_watch(sm, stated, params()));
  ASSERT_TRUE(testing::drive_accepted_nodes(sm, stated, {}));
  for (const RecordKey& k : {stateless, stated}) {
    auto closed = rt.block_on(sm.close_record(k));
    ASSERT_TRUE(closed) << closed.error().to_string();
  }
  // The watch without a state is gone; the established one stays, no
  // longer wanted, for the watch task to cancel.
  sm.with_inner([&](const StorageManagerInner& inner) {
    const OutboundWatchManager& m = inner.outbound_watch_manager;
    EXPECT_FALSE(m.watch(opaque(stateless)));
    ASSERT_TRUE(m.watch(opaque(stated)));
    EXPECT_FALSE(m.watch(opaque(stated))->desired);
    EXPECT_TRUE(m.watch(opaque(stated))->state);
  });
}

// --- watch keepalives -------------------------------------------------------

struct WatchKeepaliveTest : ::testing::Test {
  testing::ControllerFixture f;
  Runtime runtime{1, 1};

  // The watch keepalive batches queued so far.
  std::vector<std::vector<Destination>> keepalives() {
    f.table.rt->enqueue_destination_pings("end", PingValidationKind::RouteTest, 0,
                                          {Destination::direct(FilteredNodeRef(node(0x7f)))});
    std::vector<std::vector<Destination>> out;
    while (true) {
      std::optional<PingValidationBatch> batch = runtime.block_on(f.table.rt->ping_validation_receiver().recv());
      if (!batch || batch->label == "end") return out;
      if (batch->label != "WatchKeepalive(PublicInternet)") continue;
      std::vector<Destination> d;
      for (const PingValidation& v : batch->validations) {
        EXPECT_EQ(v.kind, PingValidationKind::Keepalive);
        EXPECT_EQ(v.priority, 10u);
        d.push_back(v.destination);
      }
      out.push_back(std::move(d));
    }
  }
  NodeRef node(uint8_t fill) {
    const NodeId id = testing::node_id(fill);
    if (auto found = f.table.rt->lookup_node_ref(id).value()) return *found;
    return NodeRef(f.table.rt->weak(), f.table.add(id));
  }
};

TEST_F(WatchKeepaliveTest, TheValidatorPingsTheNodesOfEachWatchStateOnce) {
  f.registry.register_component([](const LumerkComponentRegistry& r) { return std::make_shared<StorageManager>(r); });
  f.registry.component_directory()->register_component<OutboundWatchDestinations>(
      storage_manager_watch_destinations(f.registry));
  PublicInternetPingValidator validator{directory_outbound_watch_destinations(f.registry.component_directory())};
  StorageManager& sm = *f.registry.lookup<StorageManager>();

  // Nothing is watched: an empty keepalive list sends nothing.
  ASSERT_TRUE(
      validator.ping_validator_task_routine(*f.table.rt, f.controller(RoutingDomain::PublicInternet), 1'000'000));
  EXPECT_TRUE(keepalives().empty());

  const RecordKey a = record_key(0x24);
  const RecordKey b_key = record_key(0x25);
  const RecordKey wanted_only = record_key(0x26);
  const SafetySelection ordered = SafetySelection::unsafe(Sequencing::EnsureOrdered);
  sm.with_inner([&](StorageManagerInner& inner) {
    for (const RecordKey& k : {a, b_key, wanted_only})
      inner.opened_records.emplace(opaque(k), OpenedRecord{std::nullopt, ordered, std::nullopt});
  });
  for (const RecordKey& k : {a, b_key, wanted_only}) ASSERT_TRUE(testing::drive_desired_watch(sm, k, params(ordered)));
  auto accepted = [&](const RecordKey& k, std::vector<uint8_t> fills) {
    std::vector<std::pair<PerNodeKey, OutboundWatchPerNodeState>> out;
    for (uint8_t fill : fills) {
      OutboundWatchPerNodeState s = per_node(fill, 100'000'000);
      s.watch_node_ref = node(fill);
      out.emplace_back(PerNodeKey{k, testing::node_id(fill)}, std::move(s));
    }
    return out;
  };
  ASSERT_TRUE(testing::drive_accepted_nodes(sm, a, accepted(a, {0x31, 0x32})));
  ASSERT_TRUE(testing::drive_accepted_nodes(sm, b_key, accepted(b_key, {0x32, 0x33})));

  ASSERT_TRUE(
      validator.ping_validator_task_routine(*f.table.rt, f.controller(RoutingDomain::PublicInternet), 20'000'000));
  const std::vector<std::vector<Destination>> sent = keepalives();
  ASSERT_EQ(sent.size(), 1u);
  const NodeRefFilter public_internet{RoutingDomainSet{RoutingDomain::PublicInternet}, DialInfoFilter::all()};
  std::vector<uint8_t> pinged;
  for (const Destination& d : sent[0]) {
    const Destination::Direct* direct = d.as_direct();
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->node.filter(), public_internet);
    EXPECT_EQ(direct->node.sequencing(), Sequencing::PreferUnordered);
    EXPECT_EQ(direct->safety_selection, ordered);
    for (uint8_t fill : {0x31, 0x32, 0x33})
      if (direct->node.node_ref().same_entry(node(fill))) pinged.push_back(fill);
  }
  std::sort(pinged.begin(), pinged.end());
  EXPECT_EQ(pinged, (std::vector<uint8_t>{0x31, 0x32, 0x33}));
}

}  // namespace
}  // namespace lumerk::outbound_watch_storage_test
