// The routing table component in real cores (protected store in its
// fallback file, crypto, table store on SQLite in a temporary folder): the
// node keys across starts, the faults of the stored keys, the component
// steps with doubles of the controllers and the saved table, and its tasks.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "lumerk_core/core_context/core_components.h"
#include "lumerk_core/lumerk_api/startup.h"
#include "lumerk_core/table_store/compression.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::routing_table_component_test {
namespace {

UpdateCallback ignore_updates() {
  return std::make_shared<const UpdateCallbackFn>([](LumerkUpdate) {});
}

std::span<const uint8_t> b(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
ByteBuffer bytes(std::string_view s) { return ByteBuffer(s.begin(), s.end()); }

constexpr std::string_view kPublic = "public_key_LMK0";
constexpr std::string_view kSecret = "secret_key_LMK0";
constexpr std::string_view kOldPublic = "node_id_LMK0";
constexpr std::string_view kOldSecret = "node_id_secret_LMK0";

struct RoutingTableCore : ::testing::Test {
  Runtime rt{2};
  testing::TempDir dir;
  log::ScopedCapture capture;

  LumerkConfig config() const {
    LumerkConfig c = LumerkConfig::new_with_directories("lumerk_test", "org", "", dir.path(), dir.path());
    c.protected_store.always_use_insecure_storage = true;
    c.protected_store.allow_insecure_fallback = true;
    return c;
  }
  APIResult<LumerkAPI> start(LumerkConfig c) { return rt.block_on(api_startup(ignore_updates(), std::move(c))); }
  LumerkAPI start() {
    auto api = start(config());
    EXPECT_TRUE(api) << api.error().to_string();
    return std::move(api.value());
  }
  void shutdown(LumerkAPI api) { rt.block_on(std::move(api).shutdown()); }

  std::size_t lines(std::string_view message) {
    std::size_t n = 0;
    for (const auto& r : capture->records()) n += r.message == message;
    return n;
  }
  std::size_t lines_starting(std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& r : capture->records()) n += r.message.starts_with(prefix);
    return n;
  }

  // The table of the node keys in a running core.
  TableDB config_table(const LumerkAPI& api) {
    return rt.block_on(registry_table_store(api.core_context().value())->open("__lumerk_config", 1)).value();
  }
  std::optional<ByteBuffer> stored(const TableDB& t, std::string_view key) {
    return rt.block_on(t.load(0, b(key))).value();
  }
  void store(const TableDB& t, std::string_view key, std::string_view value) {
    ASSERT_TRUE(rt.block_on(t.store(0, b(key), b(value))));
  }
  void remove(const TableDB& t, std::string_view key) { ASSERT_TRUE(rt.block_on(t.delete_key(0, b(key)))); }
  // Replaces the stored form of a value with bytes no read can decode.
  void break_stored(const TableDB& t, std::string_view key) {
    ByteBuffer stored_key = rt.block_on(t.maybe_encrypt(compress_sized(bytes(key)), true));
    DBTransaction tx;
    tx.put(0, stored_key, ByteBuffer{1, 2, 3});
    ASSERT_TRUE(rt.block_on(t.unlocked_inner()->database.write(std::move(tx))));
  }
  // Everything the table holds under the four key names.
  std::vector<std::optional<ByteBuffer>> all_keys(const TableDB& t) {
    std::vector<std::optional<ByteBuffer>> out;
    for (std::string_view k : {kPublic, kSecret, kOldPublic, kOldSecret}) {
      auto loaded = rt.block_on(t.load(0, b(k)));
      out.push_back(loaded ? *loaded : std::optional<ByteBuffer>(bytes("<unreadable>")));
    }
    return out;
  }
  static std::string json_text(const std::string& key_text) { return "\"" + key_text + "\""; }
  KeyPair new_pair(const LumerkAPI& api) { return (*api.crypto().value()->get(kCryptoKindLMK0))->generate_keypair(); }
};

TEST_F(RoutingTableCore, FirstStartGeneratesTheKeysAndLaterStartsKeepThem) {
  std::optional<PublicKey> first_key;
  std::optional<NodeId> first_id;
  {
    LumerkAPI api = start();
    auto table = registry_routing_table(api.core_context().value());
    for (std::string_view line :
         {"public_key_LMK0 not found in storage", "node_id_LMK0 not found in deprecated storage",
          "secret_key_LMK0 not found in storage", "node_id_secret_LMK0 not found in deprecated storage",
          "generating new node LMK0 keypair"})
      EXPECT_EQ(lines(line), 1u) << line;
    first_key = table->public_key(kCryptoKindLMK0);
    first_id = table->node_id(kCryptoKindLMK0);
    EXPECT_EQ(lines("Public Keys: [" + first_key->to_string() + "]"), 1u);
    EXPECT_EQ(lines("Node Ids: [" + first_id->to_string() + "]"), 1u);

    const TableDB t = config_table(api);
    EXPECT_EQ(stored(t, kPublic), bytes(json_text(first_key->to_string())));
    EXPECT_EQ(stored(t, kSecret), bytes(json_text(table->secret_key(kCryptoKindLMK0).secret_text())));
    EXPECT_FALSE(stored(t, kOldPublic));
    EXPECT_FALSE(stored(t, kOldSecret));
    shutdown(std::move(api));
    // Stopped with the core, before the table store it saves to.
    EXPECT_EQ(lines("finished routing table terminate"), 1u);
    EXPECT_TRUE(table->node_ids().empty());
  }
  capture->clear();
  LumerkAPI api = start();
  auto table = registry_routing_table(api.core_context().value());
  EXPECT_EQ(table->public_key(kCryptoKindLMK0), *first_key);
  EXPECT_EQ(table->node_id(kCryptoKindLMK0), *first_id);
  EXPECT_EQ(lines("public_key_LMK0 found in storage"), 1u);
  EXPECT_EQ(lines("secret_key_LMK0 found in storage"), 1u);
  EXPECT_EQ(lines_starting("generating new node"), 0u);
  EXPECT_EQ(lines_starting("pulling node_id"), 0u);
  shutdown(std::move(api));
}

TEST_F(RoutingTableCore, DeprecatedPairIsUsedAndCopiedToTheCurrentNames) {
  std::optional<KeyPair> stored_pair;
  {
    LumerkAPI api = start();
    stored_pair = new_pair(api);
    const TableDB t = config_table(api);
    remove(t, kPublic);
    remove(t, kSecret);
    store(t, kOldPublic, json_text(key_pair_public(*stored_pair).to_string()));
    store(t, kOldSecret, json_text(key_pair_secret(*stored_pair).secret_text()));
    shutdown(std::move(api));
  }
  const KeyPair old_pair = *stored_pair;
  capture->clear();
  LumerkAPI api = start();
  auto table = registry_routing_table(api.core_context().value());
  EXPECT_EQ(table->public_key(kCryptoKindLMK0), key_pair_public(old_pair));
  EXPECT_EQ(table->secret_key(kCryptoKindLMK0), key_pair_secret(old_pair));
  EXPECT_EQ(lines("node_id_LMK0 found in deprecated storage"), 1u);
  EXPECT_EQ(lines("node_id_secret_LMK0 found in deprecated storage"), 1u);
  EXPECT_EQ(lines_starting("generating new node"), 0u);
  const TableDB t = config_table(api);
  EXPECT_EQ(stored(t, kPublic), bytes(json_text(key_pair_public(old_pair).to_string())));
  EXPECT_EQ(stored(t, kSecret), bytes(json_text(key_pair_secret(old_pair).secret_text())));
  // The deprecated pair stays where it was.
  EXPECT_EQ(stored(t, kOldPublic), bytes(json_text(key_pair_public(old_pair).to_string())));
  EXPECT_EQ(stored(t, kOldSecret), bytes(json_text(key_pair_secret(old_pair).secret_text())));
  shutdown(std::move(api));
}

TEST_F(RoutingTableCore, ConfiguredKeyThatDoesNotMatchTheStoredSecretStopsTheStart) {
  std::vector<std::optional<ByteBuffer>> before;
  std::string stored_secret;
  std::optional<PublicKey> configured;
  {
    LumerkAPI api = start();
    stored_secret = registry_routing_table(api.core_context().value())->secret_key(kCryptoKindLMK0).secret_text();
    configured = key_pair_public(new_pair(api));
    before = all_keys(config_table(api));
    shutdown(std::move(api));
  }
  const PublicKey other = *configured;
  LumerkConfig c = config();
  c.network.routing_table.public_keys = PublicKeyGroup::typed_group_from_value(other);
  auto refused = start(std::move(c));
  ASSERT_FALSE(refused);
  const std::string text = refused.error().to_string();
  EXPECT_NE(text.find("secret_key and public_key don't match:\npublic_key: " + other.to_string()), std::string::npos)
      << text;
  EXPECT_EQ(text.find(stored_secret), std::string::npos);
  EXPECT_EQ(text.find(stored_secret.substr(5)), std::string::npos);

  LumerkAPI api = start();
  EXPECT_EQ(all_keys(config_table(api)), before);
  shutdown(std::move(api));
}

// A stored key that cannot be read, or that is not a key, must not be
// replaced by a new identity: the start fails and the table keeps it.
TEST_F(RoutingTableCore, UnreadableOrForeignStoredKeyFailsTheStartAndIsKept) {
  struct Case {
    const char* name;
    std::string_view key;
    std::function<void(RoutingTableCore&, const TableDB&)> spoil;
  };
  const Case cases[] = {
      {"public key unreadable", kPublic, [](RoutingTableCore& f, const TableDB& t) { f.break_stored(t, kPublic); }},
      {"secret key unreadable", kSecret, [](RoutingTableCore& f, const TableDB& t) { f.break_stored(t, kSecret); }},
      {"public key not json", kPublic, [](RoutingTableCore& f, const TableDB& t) { f.store(t, kPublic, "garbage"); }},
      {"secret key not a key text", kSecret,
       [](RoutingTableCore& f, const TableDB& t) { f.store(t, kSecret, "\"LMK0:not a key\""); }},
      {"public key too short", kPublic,
       [](RoutingTableCore& f, const TableDB& t) { f.store(t, kPublic, "\"LMK0:AAAA\""); }},
      {"public key body not base64", kPublic,
       [](RoutingTableCore& f, const TableDB& t) { f.store(t, kPublic, "\"LMK0:" + std::string(43, '!') + "\""); }},
      {"deprecated secret unreadable", kOldSecret,
       [](RoutingTableCore& f, const TableDB& t) {
         f.remove(t, kSecret);
         f.break_stored(t, kOldSecret);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::optional<ByteBuffer>> before;
    {
      LumerkAPI api = start();
      const TableDB t = config_table(api);
      c.spoil(*this, t);
      before = all_keys(t);
      shutdown(std::move(api));
    }
    capture->clear();
    auto refused = start(config());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find(std::string(c.key)), std::string::npos) << refused.error().to_string();
    EXPECT_EQ(lines_starting("generating new node"), 0u);

    // Nothing was written: read the table through a core of the stores
    // alone.
    auto register_stores = [](const LumerkComponentRegistry& r) {
      r.register_component(
          [](const LumerkComponentRegistry& x) { return std::make_shared<ProtectedStoreComponent>(x); });
      r.register_component([](const LumerkComponentRegistry& x) { return std::make_shared<CryptoComponent>(x); });
      r.register_component([](const LumerkComponentRegistry& x) { return std::make_shared<TableStoreComponent>(x); });
    };
    LumerkAPI api = rt.block_on(api_startup_with_components(ignore_updates(), config(), register_stores)).value();
    EXPECT_EQ(all_keys(config_table(api)), before);
    // Clean slate for the next case (a delete reads the old value, so an
    // unreadable one is overwritten first).
    const TableDB t = config_table(api);
    for (std::string_view k : {kPublic, kSecret, kOldPublic, kOldSecret}) {
      store(t, k, "x");
      remove(t, k);
    }
    shutdown(std::move(api));
  }
}

// Doubles of the controllers and of the saved table, counting their calls.
struct PartsLog {
  std::mutex mutex;
  std::vector<RoutingDomain> controllers_made;
  int loads = 0;
  int flushes = 0;
  bool fail_load = false;
};

class ControllerDouble final : public DomainController {
 public:
  explicit ControllerDouble(RoutingDomain d) : domain_(d) {}
  RoutingDomain routing_domain() const override { return domain_; }

 private:
  RoutingDomain domain_;
};

RoutingTableParts parts_of(std::shared_ptr<PartsLog> log) {
  RoutingTableParts parts;
  parts.make_controller = [log](RoutingDomain d) -> SharedDomainController {
    std::lock_guard lock(log->mutex);
    log->controllers_made.push_back(d);
    return std::make_shared<ControllerDouble>(d);
  };
  parts.load_state = [log](std::shared_ptr<RoutingTable> table) -> Awaitable<Result<void, ErrorReport>> {
    bool fail = false;
    {
      std::lock_guard lock(log->mutex);
      ++log->loads;
      fail = log->fail_load;
    }
    // A half-done load that then fails.
    table->with_inner_mut([](RoutingTableInner& inner) {
      inner.bucket_mut(BucketIndex{kCryptoKindLMK0, 3}).add_new_entry(BareNodeId(std::vector<uint8_t>(32, 0x01)));
    });
    if (fail) co_return err(ErrorReport("saved table is broken"));
    co_return Result<void, ErrorReport>{};
  };
  parts.flush = [log](std::shared_ptr<RoutingTable>) -> Awaitable<Result<void, ErrorReport>> {
    {
      std::lock_guard lock(log->mutex);
      ++log->flushes;
    }
    co_return Result<void, ErrorReport>{};
  };
  return parts;
}

std::size_t bucket_entries(const RoutingTable& table) {
  return table.with_inner([](const RoutingTableInner& inner) {
    std::size_t n = 0;
    for (const auto& [kind, buckets] : inner.buckets())
      for (const auto& bucket : buckets) n += bucket.entries().size();
    return n;
  });
}

struct RoutingTableSteps : RoutingTableCore {
  std::shared_ptr<PartsLog> log = std::make_shared<PartsLog>();

  LumerkAPI start_with_parts() {
    auto register_all = [log = log](const LumerkComponentRegistry& r) {
      r.register_component(
          [](const LumerkComponentRegistry& x) { return std::make_shared<ProtectedStoreComponent>(x); });
      r.register_component([](const LumerkComponentRegistry& x) { return std::make_shared<CryptoComponent>(x); });
      r.register_component([](const LumerkComponentRegistry& x) { return std::make_shared<TableStoreComponent>(x); });
      r.register_component([log](const LumerkComponentRegistry& x) {
        return std::make_shared<RoutingTableComponent>(x, std::make_shared<StartupLock>(), parts_of(log));
      });
    };
    return rt.block_on(api_startup_with_components(ignore_updates(), config(), register_all)).value();
  }
};

TEST_F(RoutingTableSteps, InitMakesBothControllersAndTerminateReleasesAllButTheKeys) {
  LumerkAPI api = start_with_parts();
  std::shared_ptr<RoutingTable> table = registry_routing_table(api.core_context().value());
  EXPECT_EQ(log->controllers_made, (std::vector{RoutingDomain::PublicInternet, RoutingDomain::LocalNetwork}));
  EXPECT_EQ(table->routing_domain_controller_count(), 2u);
  EXPECT_EQ(table->routing_domain_controller(RoutingDomain::LocalNetwork)->routing_domain(),
            RoutingDomain::LocalNetwork);
  EXPECT_EQ(log->loads, 1);
  EXPECT_EQ(bucket_entries(*table), 1u);  // the load's entry stays
  EXPECT_EQ(lines("finished routing table init"), 1u);

  // post_init and pre_terminate change nothing.
  const NodeIdGroup ids = table->node_ids();
  const PublicKeyGroup keys = table->public_keys();
  ASSERT_TRUE(rt.block_on(table->post_init()));
  rt.block_on(table->pre_terminate());
  EXPECT_EQ(table->node_ids(), ids);
  EXPECT_EQ(table->public_keys(), keys);
  EXPECT_EQ(table->routing_domain_controller_count(), 2u);
  EXPECT_EQ(bucket_entries(*table), 1u);
  EXPECT_EQ(log->flushes, 0);

  const SecretKey secret = table->secret_key(kCryptoKindLMK0);
  shutdown(std::move(api));
  EXPECT_EQ(log->flushes, 1);
  EXPECT_EQ(lines("finished routing table terminate"), 1u);
  EXPECT_TRUE(table->node_ids().empty());
  EXPECT_EQ(table->routing_domain_controller_count(), 0u);
  EXPECT_EQ(bucket_entries(*table), 0u);
  EXPECT_EQ(table->routing_domain_health()->entry_count, 0u);
  EXPECT_EQ(table->public_keys(), keys);
  EXPECT_EQ(table->secret_key(kCryptoKindLMK0), secret);
}

TEST_F(RoutingTableSteps, FailedLoadEmptiesTheBucketsAndInitGoesOn) {
  log->fail_load = true;
  LumerkAPI api = start_with_parts();
  std::shared_ptr<RoutingTable> table = registry_routing_table(api.core_context().value());
  EXPECT_EQ(bucket_entries(*table), 0u);
  EXPECT_EQ(lines_starting("Error loading routing table state from storage: "), 1u);
  EXPECT_EQ(lines("finished routing table init"), 1u);
  EXPECT_EQ(table->node_ids().size(), 1u);
  shutdown(std::move(api));
}

TEST_F(RoutingTableSteps, TickTasksFindTheTableAndRunTheirRoutines) {
  LumerkAPI api = start_with_parts();
  std::shared_ptr<RoutingTable> table = registry_routing_table(api.core_context().value());
  const SharedBucketEntry entry = table->with_inner_mut([](RoutingTableInner& inner) {
    SharedBucketEntry e =
        inner.bucket_mut(BucketIndex{kCryptoKindLMK0, 5}).add_new_entry(BareNodeId(std::vector<uint8_t>(32, 0x02)));
    inner.insert_entry(e);
    return e;
  });
  EXPECT_FALSE(entry->with([](const BucketEntryInner& e) { return e.answer_stats().has_value(); }));
  table->queue_bucket_kicks(entry->with([](const BucketEntryInner& e) { return e.node_ids(); }));
  ASSERT_EQ(table->kick_queue_length(), 1u);

  for (RoutingTable::Task* task :
       {&table->flush_task(), &table->rolling_transfers_task(), &table->update_state_stats_task(),
        &table->rolling_answers_task(), &table->kick_buckets_task()}) {
    // The first tick starts a run; stop waits for it.
    EXPECT_TRUE(rt.block_on(task->tick())) << task->name();
    EXPECT_TRUE(rt.block_on(task->stop())) << task->name();
  }
  EXPECT_EQ(log->flushes, 1);
  EXPECT_EQ(table->kick_queue_length(), 0u);  // the kick emptied it
  EXPECT_TRUE(entry->with([](const BucketEntryInner& e) { return e.answer_stats().has_value(); }));
  EXPECT_EQ(table->with_self_transfer_stats([](const TransferStatsAccounting& a, const TransferStatsDownUp&) {
    return a.rolling_transfers.size();
  }),
            1u);
  shutdown(std::move(api));
}

}  // namespace
}  // namespace lumerk::routing_table_component_test
