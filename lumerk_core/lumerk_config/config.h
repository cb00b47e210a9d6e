// The configuration of one network core: a tree of plain sections, built in
// code by the application (LumerkConfig::new_with_directories fills every
// default), checked by validate() and then frozen into LumerkStartupOptions.
//
// Times are whole milliseconds in keys ending "_ms", sizes MiB in keys
// ending "_mb". Keys are named in messages by their dotted path
// ("network.rpc.default_route_hop_count").
//
// The debug forms print each section's type name and its fields in
// declaration order; passwords and secret keys are always masked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_core/core_types/typed_group.h"
#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/lumerk_config/network_types.h"

namespace lumerk {

struct LumerkConfigCapabilities {
  // Capabilities this node does not offer.
  std::vector<Capability> disable;

  std::string debug_text() const;
  friend bool operator==(const LumerkConfigCapabilities&, const LumerkConfigCapabilities&) = default;
};

// Read by the protected store.
struct LumerkConfigProtectedStore {
  // Fall back to the unprotected secrets file when the platform's secure
  // key storage is unavailable.
  bool allow_insecure_fallback = false;
  // Use the unprotected secrets file in every case.
  bool always_use_insecure_storage = false;
  // Directory of the store's files (derived by new_with_directories).
  std::string directory;
  bool delete_ = false;
  // Protects the stored device encryption key; empty means none.
  std::string device_encryption_key_password;
  // When present, the device encryption key is stored again under it.
  std::optional<std::string> new_device_encryption_key_password;

  std::string debug_text() const;
  friend bool operator==(const LumerkConfigProtectedStore&, const LumerkConfigProtectedStore&) = default;
};

// Read by the table store.
struct LumerkConfigTableStore {
  // Directory of the table database files (derived).
  std::string directory;
  bool delete_ = false;
  // Wipe the tables when the device encryption key does not fit them.
  bool wipe_on_invalid_device_encryption_key = true;
  uint32_t max_value_size_mb = 64;

  std::string debug_text() const;
  friend bool operator==(const LumerkConfigTableStore&, const LumerkConfigTableStore&) = default;
};

struct LumerkConfigBlockStore {
  std::string directory;  // derived
  bool delete_ = false;

  std::string debug_text() const;
  friend bool operator==(const LumerkConfigBlockStore&, const LumerkConfigBlockStore&) = default;
};

struct LumerkConfigRoutingTable {
  // The node's own keys, at most one per crypto kind.
  PublicKeyGroup public_keys;
  SecretKeyGroup secret_keys;
  // Names the bootstrap resolves; new_with_directories puts in the
  // deployment's bootstrap host name.
  std::vector<std::string> bootstrap;
  // Keys whose signatures are accepted on signed bootstrap records; the
  // deployment's three keys by default.
  std::vector<PublicKey> bootstrap_keys;

  std::string debug_text() const;
  friend bool operator==(const LumerkConfigRoutingTable&, const LumerkConfigRoutingTable&) = default;
};

struct LumerkConfigRPC {
  // 1 to network.rpc.max_route_hop_count.
  uint8_t default_route_hop_count = 1;

  std::string debug_text() const;
  friend bool operator==(const LumerkConfigRPC&, const LumerkConfigRPC&) = default;
};

// Subkey caches fall back to 256 MiB here; new_with_directories sets them
// to one thirty-second of the installed memory.
inline constexpr uint32_t kDefaultSubkeyCacheMemoryMb = 256;

struct LumerkConfigDHT {
  uint32_t local_subkey_cache_size = 1024;
  uint32_t local_max_subkey_cache_memory_mb = kDefaultSubkeyCacheMemoryMb;
  uint32_t remote_subkey_cache_size = 128;
  uint32_t remote_max_records = 128;
  uint32_t remote_max_subkey_cache_memory_mb = kDefaultSubkeyCacheMemoryMb;
  uint32_t remote_max_storage_space_mb = 256;
  uint32_t max_concurrent_operations = 16;

  std::string debug_text() const;
  friend bool operator==(const LumerkConfigDHT&, const LumerkConfigDHT&) = default;
};

struct LumerkConfigTLS {
  std::string certificate_path;  // derived
  std::string private_key_path;  // derived
  uint32_t connection_initial_timeout_ms = 2000;

  std::string debug_text() const;
  friend bool operator==(const LumerkConfigTLS&, const LumerkConfigTLS&) = default;
};

struct LumerkConfigUDP {
  bool enabled = true;
  std::string listen_address;
  std::optional<std::string> public_address;

  std::string debug_text() const;
  friend bool operator==(const LumerkConfigUDP&, const LumerkConfigUDP&) = default;
};

struct LumerkConfigTCP {
  bool connect = true;
  bool listen = true;
  std::string listen_address;
  std::optional<std::string> public_address;

  std::string debug_text() const;
  friend bool operator==(const LumerkConfigTCP&, const LumerkConfigTCP&) = default;
};

struct LumerkConfigWS {
  bool connect = true;
  bool listen = true;
  std::string listen_address;
  // Request path of the WebSocket endpoint.
  std::string path = "ws";
  std::optional<std::string> url;

  std::string debug_text() const;
  friend bool operator==(const LumerkConfigWS&, const LumerkConfigWS&) = default;
};

// There is no section for secure WebSocket.
struct LumerkConfigProtocol {
  LumerkConfigUDP udp;
  LumerkConfigTCP tcp;
  LumerkConfigWS ws;

  std::string debug_text() const;
  friend bool operator==(const LumerkConfigProtocol&, const LumerkConfigProtocol&) = default;
};

struct LumerkConfigPrivacy {
  bool require_inbound_relay = false;

  std::string debug_text() const;
  friend bool operator==(const LumerkConfigPrivacy&, const LumerkConfigPrivacy&) = default;
};

struct LumerkConfigNetwork {
  // Size limit of the connection table, 32 to 512.
  uint32_t max_connections = 32;
  // The network key is derived from it when present.
  std::optional<std::string> network_key_password;
  LumerkConfigRoutingTable routing_table;
  LumerkConfigRPC rpc;
  LumerkConfigDHT dht;
  std::vector<AddressType> address_types;
  bool upnp = true;
  std::optional<bool> detect_address_changes = true;
  LumerkConfigTLS tls;
  LumerkConfigProtocol protocol;
  LumerkConfigPrivacy privacy;

  std::string debug_text() const;
  friend bool operator==(const LumerkConfigNetwork&, const LumerkConfigNetwork&) = default;
};

// Where new_with_directories takes the machine-dependent and deployment
// defaults from. from_system() reads the machine and the deployment values;
// tests build their own.
struct ConfigDefaultsSource {
  // Per-user local application-data folder ($XDG_DATA_HOME, else
  // ~/.local/share); absent when neither can be read.
  std::optional<std::filesystem::path> local_data_dir;
  // Installed physical memory in bytes; absent when unknown.
  std::optional<uint64_t> physical_memory;
  std::string bootstrap_host_name;
  // Unpadded base64url texts of 32-byte LMK0 public keys.
  std::vector<std::string> bootstrap_key_texts;

  static ConfigDefaultsSource from_system();
};

struct LumerkConfig {
  // Name of the application: not empty and a valid file name. With
  // `namespace_` it identifies the core within the process.
  std::string program_name;
  // Keeps the stores of several cores apart; empty or a valid file name.
  std::string namespace_;
  LumerkConfigCapabilities capabilities;
  LumerkConfigProtectedStore protected_store;
  LumerkConfigTableStore table_store;
  LumerkConfigBlockStore block_store;
  LumerkConfigNetwork network;
  // Internal tuning handed in by the application. It is never applied:
  // every component reads internal_config().
  std::optional<LumerkConfigInternal> internal;

  // Every default, with the store directories and TLS file paths derived
  // from the program name and organisation (or from the given directories).
  // The organisation and qualifier only select directories and are not
  // stored. Never fails.
  static LumerkConfig new_with_directories(std::string_view program_name, std::string_view organisation,
                                           std::string_view qualifier,
                                           const std::optional<std::filesystem::path>& storage_directory,
                                           const std::optional<std::filesystem::path>& config_directory);
  static LumerkConfig new_with_directories(std::string_view program_name, std::string_view organisation,
                                           std::string_view qualifier,
                                           const std::optional<std::filesystem::path>& storage_directory,
                                           const std::optional<std::filesystem::path>& config_directory,
                                           const ConfigDefaultsSource& source);

  // Checks the rules in their fixed order against the process-wide internal
  // tuning; the first rule that fails gives a Generic error naming its key.
  APIResult<void> validate() const;

  std::string debug_text() const;
  friend bool operator==(const LumerkConfig&, const LumerkConfig&) = default;
};

// The rules of LumerkConfig::validate with the internal tuning given
// explicitly.
APIResult<void> validate_config(const LumerkConfig& config, const LumerkConfigInternal& internal);

// Whether a text may serve as a file name on every supported platform:
// shorter than 256 bytes, no control characters or " * / : < > ? \ |, not
// empty or dots only, not ending in a blank or dot, and no reserved device
// name (con, prn, aux, nul, com0-9, lpt0-9) before the first dot.
bool is_valid_file_name(std::string_view name);

}  // namespace lumerk
