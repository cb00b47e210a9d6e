// The routing table's saved state through a real table store on SQLite in
// a temporary folder, with both real routing-domain controllers: the round
// trip from one core to the next on the same folder, the cache validity
// key, the stored forms and what a damaged saved table loads, failed and
// overlapping flushes, and the shut-down at detach.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "lumerk_core/component/core_events.h"
#include "lumerk_core/routing_table/routing_domains/public_internet/persisted_state.h"
#include "lumerk_core/routing_table/routing_domains/routing_table_controller_parts.h"
#include "lumerk_core/routing_table/routing_domains/tests/component_slot.h"
#include "lumerk_core/routing_table/routing_domains/tests/domain_fixture.h"
#include "lumerk_core/routing_table/network_estimator/network_estimator_json.h"
#include "lumerk_core/routing_table/persistence/routing_table_persistence.h"
#include "lumerk_core/routing_table/persistence/saved_routing_table.h"
#include "lumerk_core/routing_table/testing/peer_info_sample.h"
#include "lumerk_core/table_store/tests/table_store_test_support.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::testing::routing_table_persistence_test {
namespace {

// A batch of one reliability ping of `peer`, labelled `label`.
PingValidationBatch ping_batch_for(const NodeRef& peer, std::string label) {
  Destination destination = Destination::direct(FilteredNodeRef(peer));
  PingValidationKey key{destination};
  std::vector<PingValidation> validations;
  validations.push_back(PingValidation{std::move(destination), std::move(key), 0, {}, PingValidationKind::Reliability});
  return PingValidationBatch{std::move(label), std::move(validations)};
}

namespace fs = std::filesystem;

std::span<const uint8_t> key_of(std::string_view key) {
  return {reinterpret_cast<const uint8_t*>(key.data()), key.size()};
}

// What a test may change of one node's start.
struct NodeSettings {
  std::vector<std::string> bootstrap = {"bootstrap.example.invalid"};
  std::optional<std::string> password;
  std::optional<KeyPair> key_pair;  // configured; else generated at the first start and kept
};

// The flush's controller part, with faults a test turns on.
struct SaveFaults {
  std::atomic<bool> fail{false};
  std::atomic<bool> complete_early{false};  // completes the transaction so its commit fails
  // The next save waits for an item here (a gate), once.
  std::optional<UnboundedReceiver<int>> hold_next;
  std::atomic<int> saves{0};
};

// One node's core: the storage components on the folder, a registry with
// the configuration, the routing table with both controllers, started by
// the table's own init.
class Node {
 public:
  // `adjust` changes the parts last, before the table is made.
  Node(Runtime& rt, const fs::path& dir, const NodeSettings& settings, std::shared_ptr<SaveFaults> faults = nullptr,
       const std::function<void(RoutingTableParts&)>& adjust = nullptr)
      : rt_(rt),
        config_(make_config(dir, settings)),
        stores_(rt, config_),
        faults_(std::move(faults)),
        registry_(LumerkComponentRegistry::create(
            LumerkStartupOptions{std::make_shared<const UpdateCallbackFn>([](LumerkUpdate) {}),
                                 std::make_shared<const LumerkConfig>(config_)})),
        context_(BucketEntryContext::of(registry_)) {
    EXPECT_TRUE(stores_.start());
    controllers_ = RoutingDomainControllers::create(registry_, {});
    RoutingTableParts parts;
    parts.make_controller = controllers_->make_controller();
    add_routing_table_controller_parts(parts, controllers_);
    if (faults_) {
      auto save = parts.save_persisted_states;
      parts.save_persisted_states = [save,
                                     faults = faults_](TableDBTransaction tx) -> Awaitable<Result<void, ErrorReport>> {
        ++faults->saves;
        if (faults->hold_next) {
          UnboundedReceiver<int> gate(std::move(*faults->hold_next));
          faults->hold_next.reset();
          auto waiting = gate.recv();
          co_await std::move(waiting);
        }
        if (faults->fail) co_return err(ErrorReport("the controller's save failed"));
        if (faults->complete_early) {
          TableDBTransaction copy = tx;
          std::move(copy).rollback();
        }
        auto saving = save(tx);
        co_return co_await std::move(saving);
      };
    }
    parts.load_state = [](std::shared_ptr<RoutingTable> t) -> Awaitable<Result<void, ErrorReport>> {
      auto loading = t->load_state();
      co_return co_await std::move(loading);
    };
    parts.flush = [](std::shared_ptr<RoutingTable> t) -> Awaitable<Result<void, ErrorReport>> {
      auto flushing = t->flush();
      co_await std::move(flushing);
      co_return Result<void, ErrorReport>{};
    };
    if (adjust) adjust(parts);
    RoutingTableDeps deps;
    deps.crypto = crypto_;
    deps.entry_context = context_;
    deps.parts = std::move(parts);
    table_ = RoutingTable::create(std::move(deps));
    std::shared_ptr<TableStore> tstore(std::shared_ptr<TableStore>{}, &stores_.tstore());
    registry_.register_component([&](const LumerkComponentRegistry& r) {
      return std::make_shared<ComponentSlot<TableStore>>(r, tstore, "TableStore");
    });
    registry_.register_component([&](const LumerkComponentRegistry& r) {
      return std::make_shared<ComponentSlot<Crypto>>(r, crypto_, "Crypto");
    });
    registry_.register_component([&](const LumerkComponentRegistry& r) {
      return std::make_shared<ComponentSlot<RoutingTable>>(r, table_, "RoutingTable");
    });
    auto initialising = rt_.block_on(table_->init());
    EXPECT_TRUE(initialising) << initialising.error().to_string();
  }
  ~Node() {
    if (!stopped_) stop();
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // The component's terminate (which flushes), then the stores.
  void stop() {
    rt_.block_on(table_->terminate());
    stores_.stop();
    stopped_ = true;
  }

  RoutingTable& table() const { return *table_; }
  const std::shared_ptr<RoutingTable>& shared_table() const { return table_; }
  const LumerkConfig& config() const { return config_; }
  RoutingDomainControllers& controllers() const { return *controllers_; }
  const LumerkComponentRegistry& registry() const { return registry_; }
  // What the attach's start-up does to the lock.
  void mark_started() const {
    auto starting = table_->startup_lock()->startup();
    ASSERT_TRUE(starting);
    std::move(*starting).success();
  }
  const std::string& log_key() const { return context_->log_key; }

  void flush() const { rt_.block_on(table_->flush()); }

  // The stored value of a key of "routing_table", as the table store gives it back.
  std::optional<ByteBuffer> stored(std::string_view key) {
    TableDB db = stores_.open("routing_table", 1).value();
    return rt_.block_on(db.load(kRoutingTableColumn, key_of(key))).value();
  }
  void store(std::string_view key, const ByteBuffer& value) {
    TableDB db = stores_.open("routing_table", 1).value();
    ASSERT_TRUE(rt_.block_on(db.store(kRoutingTableColumn, key_of(key), value)));
  }
  std::vector<ByteBuffer> stored_keys() {
    TableDB db = stores_.open("routing_table", 1).value();
    return rt_.block_on(db.get_keys(kRoutingTableColumn)).value();
  }

  // The saved documents now, with the public internet's persisted state.
  std::vector<std::optional<ByteBuffer>> saved_state() {
    std::vector<std::optional<ByteBuffer>> out;
    for (std::string_view k :
         {kSerializedBucketMapKey, kAllEntryBytesKey, kNetworkEstimatorHistoryKey, kPublicInternetPersistedStateKey})
      out.push_back(stored(k));
    return out;
  }

  // A peer on the public internet with a direct dial info (or only a
  // relay), some statistics and `n` in its id.
  NodeRef add_peer(uint32_t n, bool with_dial_info = true) const {
    // Near the own id: bucket n % 4.
    const NodeId own = table_->node_id(kCryptoKindLMK0);
    std::vector<uint8_t> bytes(own.value().bytes().begin(), own.value().bytes().end());
    bytes[0] ^= static_cast<uint8_t>(0x80 >> (n % 4));
    for (int i = 0; i < 4; ++i) bytes[31 - i] ^= static_cast<uint8_t>(n >> (8 * i));
    const NodeId id(kCryptoKindLMK0, BareNodeId(bytes));
    const PeerInfo sample = sample_peer_info();
    NodeInfo node = sample.node_info();
    if (!with_dial_info)
      node = NodeInfo::create(node.timestamp(), node.envelope_support(), node.crypto_info_list(), node.capabilities(),
                              node.outbound_protocols(), node.address_types(), {}, node.relay_info_list());
    auto peer_info = std::make_shared<const PeerInfo>(RoutingDomain::PublicInternet,
                                                      NodeIdGroup::typed_group_from_value(id), node,
                                                      sample.node_info_message(), sample.signatures());
    auto registered = table_->register_node_ids(NodeIdGroup::typed_group_from_value(id), [&](BucketEntryInner& e) {
      e.domain_info(RoutingDomain::PublicInternet).peer_info = peer_info;
      e.domain_info(RoutingDomain::PublicInternet).last_seen_our_node_info_ts = 1700000000000000 + n;
      e.peer_stats_mut().latency = LatencyStats{n, n + 1, n + 2, n, n, n + 1, n + 2};
      e.rpc_stats_mut() =
          RPCStats{n, n / 2, 1, 1700000000000000 + n, std::nullopt, 1700000000000000 + 2 * n, std::nullopt, 0, 0};
    });
    EXPECT_TRUE(registered) << registered.error().to_string();
    return std::move(registered.value());
  }
  std::size_t bucket_entries() const {
    return table_->with_inner([](const RoutingTableInner& inner) {
      std::size_t count = 0;
      for (const auto& [kind, buckets] : inner.buckets())
        for (const Bucket& bucket : buckets) count += bucket.entries().size();
      return count;
    });
  }
  SharedLowWaterMark low_water_mark() const {
    return controllers_->public_internet_controller()->detail(
        [](const RoutingDomainDetail& d) { return d.low_water_mark(); });
  }
  void set_low_water_mark(uint64_t any, uint64_t distance_metric) const {
    auto mark = std::make_shared<LowWaterMark>();
    mark->per_crypto_kind[kCryptoKindLMK0] = CapabilityCounts{any, 0, distance_metric};
    controllers_->public_internet_controller()->detail(
        [&](const RoutingDomainDetail& d) { d.update_low_water_mark(std::move(mark)); });
  }

 private:
  static LumerkConfig make_config(const fs::path& dir, const NodeSettings& settings) {
    LumerkConfig c = tstest::test_config(dir);
    c.network.routing_table.bootstrap = settings.bootstrap;
    c.network.network_key_password = settings.password;
    if (settings.key_pair) {
      c.network.routing_table.public_keys = PublicKeyGroup::typed_group_from_value(key_pair_public(*settings.key_pair));
      c.network.routing_table.secret_keys = SecretKeyGroup::typed_group_from_value(key_pair_secret(*settings.key_pair));
    }
    return c;
  }

  Runtime& rt_;
  LumerkConfig config_;
  tstest::Core stores_;
  std::shared_ptr<SaveFaults> faults_;
  std::shared_ptr<Crypto> crypto_ = std::make_shared<Crypto>(std::make_shared<ComponentDirectory>());
  LumerkComponentRegistry registry_;
  SharedBucketEntryContext context_;
  std::shared_ptr<RoutingDomainControllers> controllers_;
  std::shared_ptr<RoutingTable> table_;
  bool stopped_ = false;
};

KeyPair generated_pair() {
  Crypto crypto(std::make_shared<ComponentDirectory>());
  return (*crypto.get(kCryptoKindLMK0).value()).generate_keypair();
}

std::size_t count_lines(log::ScopedCapture& capture, std::string_view message) {
  std::size_t n = 0;
  for (const auto& r : capture->records()) n += r.message == message;
  return n;
}
std::size_t count_starting(log::ScopedCapture& capture, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& r : capture->records()) n += r.message.starts_with(prefix);
  return n;
}

struct PersistenceTest : ::testing::Test {
  Runtime rt{2, 2};
  TempDir dir;
  log::ScopedCapture capture;
  NodeSettings settings{{"bootstrap.example.invalid"}, std::nullopt, generated_pair()};
};

TEST_F(PersistenceTest, ThousandPeersAndTheDomainStateComeBackInTheNextCore) {
  RoutingTable::SerializedBuckets before;
  ByteBuffer estimator_before;
  LowWaterMark mark_before;
  {
    Node node(rt, dir.path(), settings);
    EXPECT_EQ(count_lines(capture, "cache validity key changed, emptying routing table"), 1u);
    // The first start stores the key and nothing else.
    const std::vector<ByteBuffer> keys = node.stored_keys();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0], tstest::b(kCacheValidityKeyKey));
    EXPECT_EQ(node.stored(kCacheValidityKeyKey), routing_table_cache_validity_key(node.config()));

    for (uint32_t n = 1; n <= 1000; ++n) node.add_peer(n);
    node.table().update_routing_domain_health(RoutingDomainSet{});
    node.set_low_water_mark(40, 30);
    before = node.table().serialize_buckets();
    estimator_before =
        node.table().with_network_estimator([](const NetworkEstimator& e) { return network_estimator_to_json(e); });
    ASSERT_EQ(before.all_entry_bytes.size(), 1000u);
    mark_before = *node.low_water_mark();
    ASSERT_TRUE(mark_before.per_crypto_kind.contains(kCryptoKindLMK0));
    node.stop();  // terminate flushes
  }
  capture->clear();
  Node next(rt, dir.path(), settings);
  EXPECT_EQ(count_lines(capture, "cache validity key changed, emptying routing table"), 0u);
  EXPECT_EQ(count_starting(capture, "Purged "), 0u);
  const RoutingTable::SerializedBuckets after = next.table().serialize_buckets();
  EXPECT_EQ(after.serialized_bucket_map, before.serialized_bucket_map);
  EXPECT_EQ(after.all_entry_bytes, before.all_entry_bytes);
  EXPECT_EQ(next.table().with_network_estimator([](const NetworkEstimator& e) { return network_estimator_to_json(e); }),
            estimator_before);
  EXPECT_EQ(*next.low_water_mark(), mark_before);
  // The flush left the validity key alone.
  EXPECT_EQ(next.stored(kCacheValidityKeyKey), routing_table_cache_validity_key(next.config()));
}

TEST_F(PersistenceTest, AChangedBootstrapPasswordOrKeyEmptiesTheSavedTable) {
  struct Case {
    const char* what;
    std::function<void(NodeSettings&)> change;
  };
  const std::vector<Case> cases = {
      {"bootstrap entry", [](NodeSettings& s) { s.bootstrap[0] = "other.example.invalid"; }},
      {"added bootstrap entry", [](NodeSettings& s) { s.bootstrap.push_back(""); }},
      {"password", [](NodeSettings& s) { s.password = "a password"; }},
      {"configured key", [](NodeSettings& s) { s.key_pair = generated_pair(); }},
  };
  for (const Case& c : cases) {
    TempDir folder;
    {
      Node node(rt, folder.path(), settings);
      for (uint32_t n = 1; n <= 5; ++n) node.add_peer(n);
    }
    {
      // The same settings keep the table.
      Node same(rt, folder.path(), settings);
      EXPECT_EQ(same.bucket_entries(), 5u) << c.what;
    }
    NodeSettings changed = settings;
    c.change(changed);
    capture->clear();
    Node node(rt, folder.path(), changed);
    EXPECT_EQ(count_lines(capture, "cache validity key changed, emptying routing table"), 1u) << c.what;
    EXPECT_EQ(node.bucket_entries(), 0u) << c.what;
    EXPECT_EQ(node.stored_keys().size(), 1u) << c.what;
  }
}

TEST(CacheValidityKey, LengthsTellTheFieldsApartAndAnUnsetPasswordIsEmpty) {
  const auto key = [](std::vector<std::string> bootstrap, std::optional<std::string> password = std::nullopt) {
    LumerkConfig c;
    c.network.routing_table.bootstrap = std::move(bootstrap);
    c.network.network_key_password = std::move(password);
    return routing_table_cache_validity_key(c);
  };
  EXPECT_EQ(key({"ab", "c"}).size(), 32u);
  EXPECT_NE(key({"ab", "c"}), key({"a", "bc"}));
  EXPECT_NE(key({"abc"}), key({"abc", ""}));
  EXPECT_NE(key({"ab"}, "c"), key({"abc"}));
  EXPECT_NE(key({"ab"}), key({"ab"}, "x"));
  EXPECT_EQ(key({"ab"}), key({"ab"}, ""));
  EXPECT_EQ(key({"ab", "c"}), key({"ab", "c"}));
}

TEST_F(PersistenceTest, NoStoredByteHoldsThePassword) {
  const std::string password = "correct-horse-battery-staple";
  settings.password = password;
  {
    Node node(rt, dir.path(), settings);
    node.add_peer(1);
  }
  std::size_t files = 0;
  for (const auto& f : fs::recursive_directory_iterator(dir.path())) {
    if (!f.is_regular_file()) continue;
    ++files;
    std::ifstream in(f.path(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content.find(password), std::string::npos) << f.path();
  }
  EXPECT_GT(files, 0u);
}

TEST_F(PersistenceTest, AnEmptyTableStoresTwoHundredFiftySixEmptyBuckets) {
  Node node(rt, dir.path(), settings);
  node.flush();
  const std::optional<ByteBuffer> map = node.stored(kSerializedBucketMapKey);
  ASSERT_TRUE(map);
  auto buckets = routing_table_buckets_from_json(*map);
  ASSERT_TRUE(buckets) << buckets.error();
  ASSERT_EQ(buckets->size(), 1u);
  const ByteBuffer empty_bucket = {123, 34, 101, 110, 116, 114, 105, 101, 115, 34, 58, 91, 93, 125};
  EXPECT_EQ(buckets->at(kCryptoKindLMK0), std::vector<ByteBuffer>(256, empty_bucket));
  EXPECT_EQ(node.stored(kAllEntryBytesKey), tstest::b("[]"));
  // The stored form carries the bytes as numbers.
  const std::string text = tstest::str(*map);
  EXPECT_TRUE(text.starts_with(R"({"LMK0":[[123,34,101,110,116,114,105,101,115,34,58,91,93,125],)"))
      << text.substr(0, 80);
  EXPECT_EQ(node.stored_keys().size(), 5u);  // the key, three documents, the domain's state
}

// Saves a small table, lets `damage` change the stored documents and starts
// the next core on them.
struct DamagedTable {
  std::map<CryptoKind, std::vector<ByteBuffer>> map;  // empty: the entry list is stored unreadable
  std::vector<ByteBuffer> entries;
};

TEST_F(PersistenceTest, WhatADamagedSavedTableLoads) {
  struct Case {
    const char* what;
    std::function<void(DamagedTable&)> damage;
    std::size_t loaded;               // entries in the buckets after the start
    std::string line;                 // a line the start logs
    bool domain_state_loaded = true;  // the public internet's mark restored
  };
  const std::vector<Case> cases = {
      {"nothing", [](DamagedTable&) {}, 4, "", true},
      {"another kind", [](DamagedTable& t) { t.map[CryptoKind::from_chars("ABCD")] = t.map.at(kCryptoKindLMK0); }, 0,
       "crypto kind is not valid, not loading routing table", true},
      {"255 buckets", [](DamagedTable& t) { t.map.at(kCryptoKindLMK0).pop_back(); }, 0,
       "bucket count is different, not loading routing table", true},
      {"an undecodable entry", [](DamagedTable& t) { t.entries[1] = tstest::b("{\"node_ids\":"); }, 3,
       "skipping bucket entry on load: ", true},
      {"an undecodable bucket",
       [](DamagedTable& t) {
         for (ByteBuffer& b : t.map.at(kCryptoKindLMK0))
           if (b.size() > 14) b = tstest::b("{\"entries\":[{");
       },
       0, "Error loading routing table state from storage: ", false},
      {"an undecodable entry list", [](DamagedTable& t) { t.map.clear(); }, 0,
       "Error loading routing table state from storage: ", false},
  };
  for (const Case& c : cases) {
    TempDir folder;
    {
      Node node(rt, folder.path(), settings);
      // All in one bucket.
      for (uint32_t n = 4; n <= 16; n += 4) node.add_peer(n);
      node.set_low_water_mark(9, 9);
    }
    {
      Node node(rt, folder.path(), settings);
      ASSERT_EQ(node.bucket_entries(), 4u);
      DamagedTable t;
      t.map = routing_table_buckets_from_json(*node.stored(kSerializedBucketMapKey)).value();
      t.entries = routing_table_entries_from_json(*node.stored(kAllEntryBytesKey)).value();
      c.damage(t);
      node.stop();
      // Written after the stop's own flush, with the stores started again.
      tstest::Core stores(rt, node.config());
      ASSERT_TRUE(stores.start());
      TableDB db = stores.open("routing_table", 1).value();
      if (!t.map.empty()) {
        ASSERT_TRUE(rt.block_on(db.store(0, key_of(kSerializedBucketMapKey), routing_table_buckets_to_json(t.map))));
        ASSERT_TRUE(rt.block_on(db.store(0, key_of(kAllEntryBytesKey), routing_table_entries_to_json(t.entries))));
      } else {
        ASSERT_TRUE(rt.block_on(db.store(0, key_of(kAllEntryBytesKey), tstest::b("[[1,2"))));
      }
    }
    capture->clear();
    Node node(rt, folder.path(), settings);
    EXPECT_EQ(node.bucket_entries(), c.loaded) << c.what;
    if (!c.line.empty()) EXPECT_EQ(count_starting(capture, c.line), 1u) << c.what;
    EXPECT_EQ(node.low_water_mark()->per_crypto_kind.contains(kCryptoKindLMK0), c.domain_state_loaded) << c.what;
  }
}

TEST_F(PersistenceTest, RelayOnlyEntriesArePurgedOnLoad) {
  {
    Node node(rt, dir.path(), settings);
    node.add_peer(1);
    node.add_peer(2, /*with_dial_info=*/false);
    node.add_peer(3, /*with_dial_info=*/false);
  }
  capture->clear();
  Node node(rt, dir.path(), settings);
  EXPECT_EQ(node.bucket_entries(), 1u);
  EXPECT_EQ(count_lines(capture, "Purged 2 relay-only entries on load"), 1u);
}

TEST_F(PersistenceTest, AFailedControllerSaveOrCommitLeavesThePreviousStateWhole) {
  for (const bool commit_fails : {false, true}) {
    TempDir folder;
    auto faults = std::make_shared<SaveFaults>();
    Node node(rt, folder.path(), settings, faults);
    node.add_peer(1);
    node.set_low_water_mark(5, 5);
    node.flush();
    const auto saved = node.saved_state();
    ASSERT_TRUE(saved[0] && saved[1] && saved[2] && saved[3]);

    node.add_peer(2);
    node.set_low_water_mark(3, 3);
    node.table().update_routing_domain_health(RoutingDomainSet{});
    (commit_fails ? faults->complete_early : faults->fail) = true;
    capture->clear();
    node.flush();
    EXPECT_EQ(node.saved_state(), saved) << commit_fails;
    const auto errors = capture.sink().matching(log::Level::Error, "lumerk_core::routing_table");
    ASSERT_EQ(errors.size(), 1u) << commit_fails;
    EXPECT_TRUE(errors[0].message.starts_with("failed to save routing table state: ")) << errors[0].message;
    ASSERT_NE(errors[0].field("__LUMERK_LOG_KEY"), nullptr);
    EXPECT_EQ(*errors[0].field("__LUMERK_LOG_KEY"), node.log_key());

    faults->fail = false;
    faults->complete_early = false;
    node.flush();
    EXPECT_NE(node.saved_state(), saved);
  }
}

TEST_F(PersistenceTest, OfTwoOverlappingFlushesTheLaterSnapshotStays) {
  auto faults = std::make_shared<SaveFaults>();
  Node node(rt, dir.path(), settings, faults);
  node.add_peer(1);
  auto gate = unbounded_queue<int>();
  const UnboundedSender<int>& open_gate = gate.first;
  faults->hold_next.emplace(std::move(gate.second));
  std::shared_ptr<RoutingTable> table = node.shared_table();
  rt.block_on([&]() -> Awaitable<void> {
    // The first flush takes its snapshot and waits in the controllers' save.
    MustJoinHandle<void> first = spawn("first flush", table->flush());
    while (faults->saves.load() == 0) co_await yield_now();
    node.add_peer(2);
    MustJoinHandle<void> second = spawn("second flush", table->flush());
    // The second may not overtake the first; given the chance it would have
    // finished by now.
    for (int i = 0; i < 200 && faults->saves.load() < 2; ++i) co_await sleep(1);
    open_gate.send(1);
    co_await first.join();
    co_await second.join();
  }());
  EXPECT_EQ(faults->saves.load(), 2);
  auto entries = routing_table_entries_from_json(*node.stored(kAllEntryBytesKey));
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 2u);
}

// Waits (briefly, on the runtime) until `done` holds.
Awaitable<bool> eventually(std::function<bool()> done) {
  for (int i = 0; i < 5000; ++i) {
    if (done()) co_return true;
    co_await sleep(1);
  }
  co_return done();
}

std::vector<std::string> rtab_lines(log::ScopedCapture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture->records())
    if (r.target == "rtab" || r.target == "test") out.push_back(r.message);
  return out;
}

TEST_F(PersistenceTest, ShutdownStopsEverythingInOrderAndTheTableCanStartAgain) {
  Node node(rt, dir.path(), settings);
  RoutingTable& table = node.table();
  node.mark_started();
  std::optional<UnboundedReceiver<PingValidationBatch>> receiver = table.take_ping_validation_receiver();
  ASSERT_TRUE(receiver);
  EXPECT_FALSE(table.take_ping_validation_receiver());
  const NodeRef peer = node.add_peer(1);
  ASSERT_TRUE(table.ping_validation_sender().send(ping_batch_for(peer, "queued before")));

  // The start-up's tick subscription and a double of the ping validation
  // processor, which runs until its stop source goes.
  EventBus bus = node.registry().event_bus();
  table.set_tick_subscription(
      bus.subscribe<TickEvent>([](std::shared_ptr<const TickEvent>) -> Awaitable<void> { co_return; }));
  std::atomic<bool> processor_ended{false};
  rt.block_on([&]() -> Awaitable<void> {
    StopSource stop;
    const StopToken token = stop.token();
    auto processor = [](StopToken t, std::atomic<bool>& ended) -> Awaitable<void> {
      auto waiting = t.wait();
      co_await std::move(waiting);
      ended = true;
    };
    table.set_ping_validation_processor(std::move(stop),
                                        spawn("ping validation processor", processor(token, processor_ended)));
    co_return;
  }());

  capture->clear();
  rt.block_on(table.shutdown());
  EXPECT_TRUE(processor_ended.load());
  EXPECT_FALSE(table.startup_lock()->is_started());

  const std::vector<std::string> ordered = {"stopping routing table tasks",
                                            "cancelling routing table tasks",
                                            "stopping flush task",
                                            "stopping rolling transfers task",
                                            "stopping update state stats task",
                                            "stopping rolling answers task",
                                            "stopping kick buckets task",
                                            "stopping routing domain controller task",
                                            "stopping ping validation processor",
                                            "shutting down routing domain controllers",
                                            "finished shutting down routing domain controllers"};
  std::vector<std::string> seen;
  std::vector<std::string> controllers;
  for (const std::string& line : rtab_lines(capture)) {
    if (std::find(ordered.begin(), ordered.end(), line) != ordered.end()) seen.push_back(line);
    if (line.starts_with("  shutting down routing domain controller: ")) {
      controllers.push_back(line);
      EXPECT_EQ(seen.back(), "shutting down routing domain controllers");
    }
  }
  EXPECT_EQ(seen, ordered);
  std::sort(controllers.begin(), controllers.end());
  EXPECT_EQ(controllers, (std::vector<std::string>{"  shutting down routing domain controller: LocalNetwork",
                                                   "  shutting down routing domain controller: PublicInternet"}));
  // (The health pass's bus is not started here: its posts are refused.)
  for (const auto& r : capture.sink().matching(log::Level::Warn, "rtab"))
    EXPECT_EQ(r.message.find("not stopped"), std::string::npos) << r.message;

  // The next start-up takes a new receiving end; what was queued before is gone.
  node.mark_started();
  std::optional<UnboundedReceiver<PingValidationBatch>> again = table.take_ping_validation_receiver();
  ASSERT_TRUE(again);
  EXPECT_FALSE(table.take_ping_validation_receiver());
  ASSERT_TRUE(table.ping_validation_sender().send(ping_batch_for(peer, "queued after")));
  const std::optional<PingValidationBatch> next = rt.block_on(again->recv());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->label, "queued after");
  // Without a processor or a subscription the second shut-down skips them.
  rt.block_on(table.shutdown());
  EXPECT_FALSE(table.startup_lock()->is_started());
}

TEST_F(PersistenceTest, ShutdownWaitsForTheFlushInProgress) {
  auto faults = std::make_shared<SaveFaults>();
  Node node(rt, dir.path(), settings, faults);
  node.mark_started();
  node.add_peer(1);
  auto gate = unbounded_queue<int>();
  const UnboundedSender<int>& open_gate = gate.first;
  faults->hold_next.emplace(std::move(gate.second));
  RoutingTable& table = node.table();
  rt.block_on([&]() -> Awaitable<void> {
    auto ticking = table.flush_task().tick();  // the first tick starts a run
    EXPECT_TRUE(co_await std::move(ticking));
    auto started = eventually([&] { return faults->saves.load() == 1; });
    EXPECT_TRUE(co_await std::move(started));
    MustJoinHandle<void> shutting_down = spawn("shutdown", table.shutdown());
    auto stopping = eventually([&] { return count_lines(capture, "stopping flush task") == 1; });
    EXPECT_TRUE(co_await std::move(stopping));
    // Given the chance, a shut-down that did not wait would go on now.
    for (int i = 0; i < 100 && count_lines(capture, "stopping rolling transfers task") == 0; ++i) co_await sleep(1);
    log::debug("test", "flush released");
    open_gate.send(1);
    auto joining = shutting_down.join();
    co_await std::move(joining);
  }());
  const std::vector<std::string> lines = rtab_lines(capture);
  const auto released = std::find(lines.begin(), lines.end(), "flush released");
  const auto next_task = std::find(lines.begin(), lines.end(), "stopping rolling transfers task");
  ASSERT_NE(next_task, lines.end());
  EXPECT_LT(released, next_task);
  EXPECT_EQ(faults->saves.load(), 1);  // shut-down flushes nothing itself
  auto entries = routing_table_entries_from_json(*node.stored(kAllEntryBytesKey));
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u);
}

// The start-up's stand-ins: controller starts and shut-downs in order (the
// second start fails while `fail_second` is set), the ping validation
// processor's receiving ends, and the table's ticks.
struct StartupRecord {
  std::mutex mutex;
  std::vector<std::string> calls;
  int starts = 0;
  bool fail_second = false;
  std::pair<UnboundedSender<int>, UnboundedReceiver<int>> ticks = unbounded_queue<int>();
  std::pair<UnboundedSender<UnboundedReceiver<PingValidationBatch>>,
            UnboundedReceiver<UnboundedReceiver<PingValidationBatch>>>
      processors = unbounded_queue<UnboundedReceiver<PingValidationBatch>>();

  std::vector<std::string> take_calls() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
};

Awaitable<Result<void, ErrorReport>> record_start(std::shared_ptr<StartupRecord> record, RoutingDomain domain) {
  std::lock_guard lock(record->mutex);
  record->calls.push_back("start " + std::string(to_string(domain)));
  if (++record->starts == 2 && record->fail_second)
    co_return err(ErrorReport(std::string(to_string(domain)) + " would not start"));
  co_return Result<void, ErrorReport>{};
}

Awaitable<void> record_shutdown(std::shared_ptr<StartupRecord> record, RoutingDomain domain) {
  std::lock_guard lock(record->mutex);
  record->calls.push_back("shut down " + std::string(to_string(domain)));
  co_return;
}

// Hands the receiving end to the test and runs until stopped.
Awaitable<void> hand_over_ping_queue(std::shared_ptr<StartupRecord> record, StopToken stop,
                                     UnboundedReceiver<PingValidationBatch> receiver) {
  record->processors.first.send(std::move(receiver));
  auto waiting = stop.wait();
  co_await std::move(waiting);
}

Awaitable<bool> start_event_bus(EventBus bus) { co_return bus.startup().has_value(); }

TEST_F(PersistenceTest, StartupRollsAFailedControllerBackAndStartsAfreshAfterEachShutdown) {
  auto record = std::make_shared<StartupRecord>();
  Node node(rt, dir.path(), settings, nullptr, [record](RoutingTableParts& parts) {
    parts.startup_controller = [record](SharedDomainController c) { return record_start(record, c->routing_domain()); };
    parts.shutdown_controller = [record](SharedDomainController c) {
      return record_shutdown(record, c->routing_domain());
    };
    parts.ping_validation_processor = [record](StopToken stop, UnboundedReceiver<PingValidationBatch> receiver) {
      return hand_over_ping_queue(record, std::move(stop), std::move(receiver));
    };
    // The table's tick reaches the controllers: one count per tick.
    parts.tick_controller = [record](SharedDomainController c) -> Awaitable<Result<void, ErrorReport>> {
      if (c->routing_domain() == RoutingDomain::PublicInternet) record->ticks.first.send(1);
      co_return Result<void, ErrorReport>{};
    };
  });
  RoutingTable& table = node.table();
  EventBus bus = node.registry().event_bus();
  ASSERT_TRUE(rt.block_on(start_event_bus(bus)));

  // The second controller fails: the first is shut down again, nothing runs.
  record->fail_second = true;
  auto failed = rt.block_on(table.startup());
  ASSERT_FALSE(failed);
  const std::vector<std::string> calls = record->take_calls();
  ASSERT_EQ(calls.size(), 3u);
  const std::string first = calls[0].substr(std::string("start ").size());
  const std::string second = calls[1].substr(std::string("start ").size());
  EXPECT_NE(first, second);
  EXPECT_EQ(failed.error().to_string(), second + " would not start");
  EXPECT_EQ(calls[2], "shut down " + first);
  EXPECT_EQ(count_lines(capture, "error starting routing domain controller: " + second + " would not start"), 1u);
  EXPECT_EQ(count_lines(capture, "  shutting down routing domain controller: " + first), 1u);
  EXPECT_FALSE(table.startup_lock()->is_started());
  EXPECT_EQ(count_lines(capture, "starting ping validation processor"), 0u);

  // Started: both controllers, the processor on the queue, the tick.
  record->fail_second = false;
  record->starts = 0;
  for (int round = 0; round < 2; ++round) {
    capture->clear();
    auto started = rt.block_on(table.startup());
    ASSERT_TRUE(started) << started.error().to_string();
    EXPECT_EQ(record->take_calls(), (std::vector<std::string>{"start " + first, "start " + second}));
    EXPECT_TRUE(table.startup_lock()->is_started());
    EXPECT_EQ(count_lines(capture, "finished starting routing domain controllers"), 1u);
    EXPECT_EQ(rt.block_on(table.startup()).error().to_string(), "Already started");

    std::optional<UnboundedReceiver<PingValidationBatch>> queue = rt.block_on(record->processors.second.recv());
    ASSERT_TRUE(queue);
    const NodeRef peer = node.add_peer(static_cast<uint32_t>(round + 1));
    const std::string reason = "round " + std::to_string(round);
    ASSERT_TRUE(table.ping_validation_sender().send(ping_batch_for(peer, reason)));
    const std::optional<PingValidationBatch> queued = rt.block_on(queue->recv());
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->label, reason);

    ASSERT_TRUE(bus.post(TickEvent{std::nullopt, 1}));
    EXPECT_EQ(rt.block_on(record->ticks.second.recv()), 1);

    // The shut-down stops the processor and puts a fresh queue in place.
    rt.block_on(table.shutdown());
    EXPECT_FALSE(table.startup_lock()->is_started());
    record->take_calls();
    record->starts = 0;
  }
  rt.block_on(bus.shutdown());
}

TEST_F(PersistenceTest, StartupStartsTheRealControllersAndTheProcessorStandIn) {
  Node node(rt, dir.path(), settings);
  RoutingTable& table = node.table();
  EventBus bus = node.registry().event_bus();
  ASSERT_TRUE(rt.block_on(start_event_bus(bus)));
  for (int round = 0; round < 2; ++round) {
    auto started = rt.block_on(table.startup());
    ASSERT_TRUE(started) << started.error().to_string();
    EXPECT_EQ(count_starting(capture, "  starting routing domain controller: "), 2u * (round + 1));
    // Without a processor the queue is held until the stop.
    rt.block_on(table.shutdown());
    EXPECT_FALSE(table.startup_lock()->is_started());
  }
  EXPECT_EQ(count_starting(capture, "error starting routing domain controller: "), 0u);
  rt.block_on(bus.shutdown());
}

}  // namespace
}  // namespace lumerk::testing::routing_table_persistence_test
