#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "lumerk_core/lumerk_config/config.h"
#include "lumerk_core/lumerk_config/startup_options.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk::config_test {
namespace {

std::string key_text(uint8_t fill) { return display_base64url(std::vector<uint8_t>(32, fill)); }

// The machine and deployment values of these tests (16 GiB of memory).
ConfigDefaultsSource test_source() {
  ConfigDefaultsSource s;
  s.local_data_dir = "/home/u/.local/share";
  s.physical_memory = uint64_t{16} << 30;
  s.bootstrap_host_name = "bootstrap.example.test";
  s.bootstrap_key_texts = {key_text(1), key_text(2), key_text(3)};
  return s;
}

LumerkConfig defaults(const std::optional<std::filesystem::path>& storage = std::nullopt,
                      const std::optional<std::filesystem::path>& config_dir = std::nullopt,
                      const ConfigDefaultsSource& source = test_source()) {
  return LumerkConfig::new_with_directories("app", "org", "com", storage, config_dir, source);
}

TEST(LumerkConfigDefaults, Snapshot) {
  const std::string pk1 = "PublicKey(" + key_text(1) + ")";
  const std::string pk2 = "PublicKey(" + key_text(2) + ")";
  const std::string pk3 = "PublicKey(" + key_text(3) + ")";
  const std::string expected =
      "LumerkConfig { program_name: \"app\", namespace: \"\", "
      "capabilities: LumerkConfigCapabilities { disable: [] }, "
      "protected_store: LumerkConfigProtectedStore { allow_insecure_fallback: false, "
      "always_use_insecure_storage: false, directory: \"/home/u/.local/share/org/app/data/protected_store\", "
      "delete: false, device_encryption_key_password: \"\", new_device_encryption_key_password: None }, "
      "table_store: LumerkConfigTableStore { directory: \"/home/u/.local/share/org/app/data/table_store\", "
      "delete: false, wipe_on_invalid_device_encryption_key: true, max_value_size_mb: 64 }, "
      "block_store: LumerkConfigBlockStore { directory: \"/home/u/.local/share/org/app/data/block_store\", "
      "delete: false }, "
      "network: LumerkConfigNetwork { max_connections: 32, network_key_password: None, "
      "routing_table: LumerkConfigRoutingTable { public_keys: PublicKeyGroup { items: [] }, "
      "secret_keys: SecretKeyGroup { items: [] }, bootstrap: [\"bootstrap.example.test\"], "
      "bootstrap_keys: [" +
      pk1 + ", " + pk2 + ", " + pk3 +
      "] }, "
      "rpc: LumerkConfigRPC { default_route_hop_count: 1 }, "
      "dht: LumerkConfigDHT { local_subkey_cache_size: 1024, local_max_subkey_cache_memory_mb: 512, "
      "remote_subkey_cache_size: 128, remote_max_records: 128, remote_max_subkey_cache_memory_mb: 512, "
      "remote_max_storage_space_mb: 256, max_concurrent_operations: 16 }, "
      "address_types: [], upnp: true, detect_address_changes: Some(true), "
      "tls: LumerkConfigTLS { certificate_path: \"/home/u/.local/share/org/app/data/ssl/certs/server.crt\", "
      "private_key_path: \"/home/u/.local/share/org/app/data/ssl/keys/server.key\", "
      "connection_initial_timeout_ms: 2000 }, "
      "protocol: LumerkConfigProtocol { "
      "udp: LumerkConfigUDP { enabled: true, listen_address: \"\", public_address: None }, "
      "tcp: LumerkConfigTCP { connect: true, listen: true, listen_address: \"\", public_address: None }, "
      "ws: LumerkConfigWS { connect: true, listen: true, listen_address: \"\", path: \"ws\", url: None } }, "
      "privacy: LumerkConfigPrivacy { require_inbound_relay: false } }, "
      "internal: None }";
  EXPECT_EQ(defaults().debug_text(), expected);

  EXPECT_EQ(internal_config().debug_text(),
            "LumerkConfigInternal { network: LumerkConfigInternalNetwork { connection_initial_timeout_ms: 2000, "
            "connection_inactivity_timeout_ms: 60000, max_connections_per_ip4: 32, "
            "max_connections_per_ip6_prefix: 32, max_connections_per_ip6_prefix_size: 56, "
            "max_connection_frequency_per_min: 128, client_allowlist_timeout_ms: 300000, "
            "reverse_connection_receipt_time_ms: 5000, hole_punch_receipt_time_ms: 5000, "
            "restricted_nat_retries: 0, "
            "rpc: LumerkConfigInternalRPC { concurrency: 0, queue_size: 1024, max_timestamp_behind_ms: Some(10000), "
            "max_timestamp_ahead_ms: Some(10000), timeout_ms: 5000, max_route_hop_count: 4 }, "
            "dht: LumerkConfigInternalDHT { max_find_node_count: 20, resolve_node_timeout_ms: 10000, "
            "resolve_node_count: 1, resolve_node_fanout: 5, get_value_timeout_ms: 10000, get_value_count: 3, "
            "get_value_fanout: 5, set_value_timeout_ms: 10000, set_value_count: 5, set_value_fanout: 6, "
            "consensus_width: 10, min_peer_count: 20, min_peer_refresh_time_ms: 60000, "
            "validate_dial_info_receipt_time_ms: 1000, max_watch_expiration_ms: 600000, public_watch_limit: 32, "
            "member_watch_limit: 8, public_transaction_limit: 4, member_transaction_limit: 1 }, "
            "protocol: LumerkConfigInternalProtocol { udp: LumerkConfigInternalUDP { socket_pool_size: 0 } } } }");
}

TEST(LumerkConfigDefaults, GivenDirectoriesReplaceOnlyTheDerivedPaths) {
  const auto with_dirs = defaults("/srv/store", "/etc/app");
  EXPECT_EQ(with_dirs.protected_store.directory, "/srv/store/protected_store");
  EXPECT_EQ(with_dirs.table_store.directory, "/srv/store/table_store");
  EXPECT_EQ(with_dirs.block_store.directory, "/srv/store/block_store");
  EXPECT_EQ(with_dirs.network.tls.certificate_path, "/etc/app/ssl/certs/server.crt");
  EXPECT_EQ(with_dirs.network.tls.private_key_path, "/etc/app/ssl/keys/server.key");

  // Everything else is the plain default tree.
  auto rest = with_dirs;
  const auto plain = defaults();
  rest.protected_store.directory = plain.protected_store.directory;
  rest.table_store.directory = plain.table_store.directory;
  rest.block_store.directory = plain.block_store.directory;
  rest.network.tls = plain.network.tls;
  EXPECT_EQ(rest, plain);

  // A storage directory alone leaves the TLS files under the data directory.
  const auto storage_only = defaults("/srv/store");
  EXPECT_EQ(storage_only.table_store.directory, "/srv/store/table_store");
  EXPECT_EQ(storage_only.network.tls.private_key_path, "/home/u/.local/share/org/app/data/ssl/keys/server.key");
}

TEST(LumerkConfigDefaults, FallbacksWhenTheMachineReportsNothing) {
  auto source = test_source();
  source.local_data_dir.reset();
  source.physical_memory.reset();
  const auto c = defaults(std::nullopt, std::nullopt, source);
  EXPECT_EQ(c.protected_store.directory, "./protected_store");
  EXPECT_EQ(c.table_store.directory, "./table_store");
  EXPECT_EQ(c.block_store.directory, "./block_store");
  EXPECT_EQ(c.network.tls.certificate_path, "./ssl/certs/server.crt");
  EXPECT_EQ(c.network.tls.private_key_path, "./ssl/keys/server.key");
  EXPECT_EQ(c.network.dht.local_max_subkey_cache_memory_mb, 256u);
  EXPECT_EQ(c.network.dht.remote_max_subkey_cache_memory_mb, 256u);

  // Memory is counted in 32 MiB steps, truncated to 32 bits.
  source.physical_memory = (uint64_t{1} << 25) * 3 + 12345;
  EXPECT_EQ(defaults(std::nullopt, std::nullopt, source).network.dht.local_max_subkey_cache_memory_mb, 3u);
}

TEST(LumerkConfigDefaults, NamesThatWouldLeaveTheDataFolderAreNotJoined) {
  for (const std::string_view organisation : {"..", "a/../../b", "/etc"}) {
    const auto c =
        LumerkConfig::new_with_directories("app", organisation, "", std::nullopt, std::nullopt, test_source());
    EXPECT_EQ(c.table_store.directory, "./table_store") << organisation;
  }
  const auto bad_program =
      LumerkConfig::new_with_directories("../x", "org", "", std::nullopt, std::nullopt, test_source());
  EXPECT_EQ(bad_program.block_store.directory, "./block_store");
  EXPECT_FALSE(bad_program.validate().has_value());

  // No organisation: the program's folder sits directly in the data folder.
  const auto no_org = LumerkConfig::new_with_directories("app", "", "", std::nullopt, std::nullopt, test_source());
  EXPECT_EQ(no_org.table_store.directory, "/home/u/.local/share/app/data/table_store");
}

TEST(LumerkConfigDefaults, PathsWithInvalidUtf8AreStoredAsText) {
  const auto c = defaults(std::filesystem::path(std::string("/srv/\xff"
                                                            "x")));
  EXPECT_EQ(c.table_store.directory, "/srv/\xEF\xBF\xBDx/table_store");
}

TEST(LumerkConfigDefaults, ABootstrapKeyThatDoesNotDecodeStopsTheProgram) {
  auto source = test_source();
  source.bootstrap_key_texts = {key_text(1), "not a key"};
  EXPECT_THROW(defaults(std::nullopt, std::nullopt, source), FatalFault);
  source.bootstrap_key_texts = {display_base64url(std::vector<uint8_t>(31, 1))};
  EXPECT_THROW(defaults(std::nullopt, std::nullopt, source), FatalFault);
}

// Whatever the deployment sets must build a default tree.
TEST(LumerkConfigDefaults, DeploymentValuesDecode) {
  const auto source = ConfigDefaultsSource::from_system();
  const auto c = LumerkConfig::new_with_directories("app", "org", "", std::nullopt, std::nullopt, source);
  ASSERT_EQ(c.network.routing_table.bootstrap.size(), 1u);
  EXPECT_FALSE(c.network.routing_table.bootstrap[0].empty());
  EXPECT_EQ(c.network.routing_table.bootstrap_keys.size(), source.bootstrap_key_texts.size());
  for (const auto& key : c.network.routing_table.bootstrap_keys) {
    EXPECT_EQ(key.kind(), kCryptoKindLMK0);
    EXPECT_EQ(key.bytes().size(), 32u);
  }
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(LumerkConfigDefaults, LocalDataFolderFollowsXdg) {
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/data/xdg");
    EXPECT_EQ(ConfigDefaultsSource::from_system().local_data_dir, std::filesystem::path("/data/xdg"));
  }
  {
    // A relative XDG_DATA_HOME is ignored.
    ScopedEnv xdg("XDG_DATA_HOME", "relative/dir");
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(ConfigDefaultsSource::from_system().local_data_dir, std::filesystem::path("/home/someone/.local/share"));
  }
}

TEST(LumerkConfigDebug, SecretsArePrintedMasked) {
  auto c = defaults();
  c.protected_store.device_encryption_key_password = "hunter2-device";
  c.protected_store.new_device_encryption_key_password = "hunter2-new";
  c.network.network_key_password = "hunter2-network";
  const std::vector<uint8_t> secret_bytes(32, 0x5a);
  c.network.routing_table.secret_keys.typed_group_add(SecretKey(kCryptoKindLMK0, BareSecretKey(secret_bytes)));
  const std::string text = c.debug_text();
  for (const std::string& secret : std::vector<std::string>{"hunter2", display_base64url(secret_bytes).substr(0, 10)})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  EXPECT_NE(text.find("device_encryption_key_password: \"********\""), std::string::npos);
  EXPECT_NE(text.find("new_device_encryption_key_password: Some(\"********\")"), std::string::npos);
  EXPECT_NE(text.find("network_key_password: Some(\"********\")"), std::string::npos);

  const auto options = LumerkStartupOptions::create(c, nullptr);
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(options->debug_text(), "LumerkConfig { config: " + text + " }");
}

TEST(LumerkConfigDebug, TextsAreEscaped) {
  auto c = defaults();
  c.namespace_ = "a\"b\\c\n";
  EXPECT_NE(c.debug_text().find("namespace: \"a\\\"b\\\\c\\n\""), std::string::npos);
}

TEST(LumerkStartupOptions, FreezesAValidConfiguration) {
  auto callback = std::make_shared<const UpdateCallbackFn>();
  const auto config = defaults();
  auto options = LumerkStartupOptions::create(config, callback);
  ASSERT_TRUE(options.has_value()) << options.error().to_string();
  EXPECT_EQ(*options->config, config);
  EXPECT_EQ(options->update_callback, callback);
}

TEST(LumerkStartupOptions, RefusesAndReleasesOnAFailedRule) {
  auto callback = std::make_shared<const UpdateCallbackFn>();
  std::weak_ptr<const UpdateCallbackFn> watch = callback;
  auto config = defaults();
  config.network.max_connections = 31;
  const auto options = LumerkStartupOptions::create(std::move(config), std::move(callback));
  ASSERT_FALSE(options.has_value());
  EXPECT_EQ(options.error().variant(), LumerkAPIError::Variant::Generic);
  EXPECT_EQ(options.error().message(),
            "max connections must be in the range 32-512 in config key 'network.max_connections'");
  EXPECT_TRUE(watch.expired());
}

TEST(InternalConfig, OneRecordForEveryThread) {
  std::vector<const LumerkConfigInternal*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = &internal_config(); });
  for (auto& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, &internal_config());
  EXPECT_EQ(internal_config(), LumerkConfigInternal{});
}

}  // namespace
}  // namespace lumerk::config_test
