#include "lumerk_core/lumerk_config/config.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "lumerk_core/core_types/typed_key_text.h"
#include "lumerk_core/lumerk_config/debug_fields.h"
#include "lumerk_core/lumerk_config/deployment.h"
#include "lumerk_core/lumerk_config/utf8.h"
#include "lumerk_tools/bytes_writer.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace config_debug {

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += ch;
    }
  }
  return out + "\"";
}

std::string masked(std::string_view secret) { return secret.empty() ? quote_text("") : quote_text("********"); }

}  // namespace config_debug

namespace {

using config_debug::Fields;
using config_debug::masked;

std::string masked_optional(const std::optional<std::string>& secret) {
  return secret ? "Some(" + masked(*secret) + ")" : std::string("None");
}

std::string path_text(const std::filesystem::path& p) { return utf8::lossy(p.native()); }

// The per-user data directory of this program, or nothing when the local
// data folder is unknown. Names that are not plain file names (for example
// "..", or a text with a separator) would lead outside that folder, so they
// count as unavailable as well; validation refuses such a program name.
std::optional<std::filesystem::path> project_data_dir(const ConfigDefaultsSource& source, std::string_view organisation,
                                                      std::string_view program_name) {
  if (!source.local_data_dir || source.local_data_dir->empty()) return std::nullopt;
  if (!organisation.empty() && !is_valid_file_name(organisation)) return std::nullopt;
  if (!is_valid_file_name(program_name)) return std::nullopt;
  std::filesystem::path dir = *source.local_data_dir;
  if (!organisation.empty()) dir /= std::filesystem::path(organisation);
  dir /= std::filesystem::path(program_name);
  dir /= "data";
  return dir;
}

APIResult<PublicKey> bootstrap_key_from_text(std::string_view text) {
  auto bare = bare_bytes_from_text<tags::PublicKey>(text);
  if (!bare) return err(std::move(bare).error());
  if (bare->size() != 32)
    return err(LumerkAPIError::generic("invalid public key length: " + std::to_string(bare->size()) + " != 32"));
  return PublicKey(kCryptoKindLMK0, std::move(*bare));
}

std::optional<std::filesystem::path> xdg_data_home() {
  // A relative XDG_DATA_HOME is invalid and ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
    return std::filesystem::path(xdg);
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] != '\0') {
    home = h;
  } else {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_dir != nullptr)
      home = found->pw_dir;
  }
  if (home.empty() || home[0] != '/') return std::nullopt;
  return std::filesystem::path(home) / ".local" / "share";
}

}  // namespace

ConfigDefaultsSource ConfigDefaultsSource::from_system() {
  ConfigDefaultsSource s;
  s.local_data_dir = xdg_data_home();
  s.physical_memory = total_physical_memory();
  s.bootstrap_host_name = std::string(deployment::kBootstrapHostName);
  for (const auto key : deployment::kBootstrapPublicKeys) s.bootstrap_key_texts.emplace_back(key);
  return s;
}

LumerkConfig LumerkConfig::new_with_directories(std::string_view program_name, std::string_view organisation,
                                                std::string_view qualifier,
                                                const std::optional<std::filesystem::path>& storage_directory,
                                                const std::optional<std::filesystem::path>& config_directory) {
  return new_with_directories(program_name, organisation, qualifier, storage_directory, config_directory,
                              ConfigDefaultsSource::from_system());
}

LumerkConfig LumerkConfig::new_with_directories(std::string_view program_name, std::string_view organisation,
                                                std::string_view /*qualifier: no part of the path here*/,
                                                const std::optional<std::filesystem::path>& storage_directory,
                                                const std::optional<std::filesystem::path>& config_directory,
                                                const ConfigDefaultsSource& source) {
  LumerkConfig c;
  c.program_name = std::string(program_name);

  const auto data_dir = project_data_dir(source, organisation, program_name);
  const std::filesystem::path store_base = storage_directory ? *storage_directory
                                                             : (data_dir ? *data_dir : std::filesystem::path("./"));
  c.protected_store.directory = path_text(store_base / "protected_store");
  c.table_store.directory = path_text(store_base / "table_store");
  c.block_store.directory = path_text(store_base / "block_store");

  if (config_directory) {
    c.network.tls.certificate_path = path_text(*config_directory / "ssl/certs/server.crt");
    c.network.tls.private_key_path = path_text(*config_directory / "ssl/keys/server.key");
  } else {
    const std::filesystem::path ssl = data_dir ? *data_dir / "ssl" : std::filesystem::path("./ssl");
    c.network.tls.certificate_path = path_text(ssl / "certs/server.crt");
    c.network.tls.private_key_path = path_text(ssl / "keys/server.key");
  }

  // One thirty-second of the memory, in MiB.
  const uint32_t cache_mb = source.physical_memory ? static_cast<uint32_t>(*source.physical_memory >> 25)
                                                   : kDefaultSubkeyCacheMemoryMb;
  c.network.dht.local_max_subkey_cache_memory_mb = cache_mb;
  c.network.dht.remote_max_subkey_cache_memory_mb = cache_mb;

  c.network.routing_table.bootstrap = {source.bootstrap_host_name};
  for (const auto& text : source.bootstrap_key_texts)
    c.network.routing_table.bootstrap_keys.push_back(unwrap_or_log(bootstrap_key_from_text(text)));
  return c;
}

APIResult<void> LumerkConfig::validate() const { return validate_config(*this, internal_config()); }

// Debug forms.

std::string LumerkConfigCapabilities::debug_text() const {
  return Fields("LumerkConfigCapabilities").field("disable", disable).finish();
}

std::string LumerkConfigProtectedStore::debug_text() const {
  return Fields("LumerkConfigProtectedStore")
      .field("allow_insecure_fallback", allow_insecure_fallback)
      .field("always_use_insecure_storage", always_use_insecure_storage)
      .field("directory", directory)
      .field("delete", delete_)
      .raw("device_encryption_key_password", masked(device_encryption_key_password))
      .raw("new_device_encryption_key_password", masked_optional(new_device_encryption_key_password))
      .finish();
}

std::string LumerkConfigTableStore::debug_text() const {
  return Fields("LumerkConfigTableStore")
      .field("directory", directory)
      .field("delete", delete_)
      .field("wipe_on_invalid_device_encryption_key", wipe_on_invalid_device_encryption_key)
      .field("max_value_size_mb", max_value_size_mb)
      .finish();
}

std::string LumerkConfigBlockStore::debug_text() const {
  return Fields("LumerkConfigBlockStore").field("directory", directory).field("delete", delete_).finish();
}

std::string LumerkConfigRoutingTable::debug_text() const {
  // The secret key group's own debug form masks every key.
  return Fields("LumerkConfigRoutingTable")
      .field("public_keys", public_keys)
      .field("secret_keys", secret_keys)
      .field("bootstrap", bootstrap)
      .field("bootstrap_keys", bootstrap_keys)
      .finish();
}

std::string LumerkConfigRPC::debug_text() const {
  return Fields("LumerkConfigRPC").field("default_route_hop_count", default_route_hop_count).finish();
}

std::string LumerkConfigDHT::debug_text() const {
  return Fields("LumerkConfigDHT")
      .field("local_subkey_cache_size", local_subkey_cache_size)
      .field("local_max_subkey_cache_memory_mb", local_max_subkey_cache_memory_mb)
      .field("remote_subkey_cache_size", remote_subkey_cache_size)
      .field("remote_max_records", remote_max_records)
      .field("remote_max_subkey_cache_memory_mb", remote_max_subkey_cache_memory_mb)
      .field("remote_max_storage_space_mb", remote_max_storage_space_mb)
      .field("max_concurrent_operations", max_concurrent_operations)
      .finish();
}

std::string LumerkConfigTLS::debug_text() const {
  return Fields("LumerkConfigTLS")
      .field("certificate_path", certificate_path)
      .field("private_key_path", private_key_path)
      .field("connection_initial_timeout_ms", connection_initial_timeout_ms)
      .finish();
}

std::string LumerkConfigUDP::debug_text() const {
  return Fields("LumerkConfigUDP")
      .field("enabled", enabled)
      .field("listen_address", listen_address)
      .field("public_address", public_address)
      .finish();
}

std::string LumerkConfigTCP::debug_text() const {
  return Fields("LumerkConfigTCP")
      .field("connect", connect)
      .field("listen", listen)
      .field("listen_address", listen_address)
      .field("public_address", public_address)
      .finish();
}

std::string LumerkConfigWS::debug_text() const {
  return Fields("LumerkConfigWS")
      .field("connect", connect)
      .field("listen", listen)
      .field("listen_address", listen_address)
      .field("path", path)
      .field("url", url)
      .finish();
}

std::string LumerkConfigProtocol::debug_text() const {
  return Fields("LumerkConfigProtocol").field("udp", udp).field("tcp", tcp).field("ws", ws).finish();
}

std::string LumerkConfigPrivacy::debug_text() const {
  return Fields("LumerkConfigPrivacy").field("require_inbound_relay", require_inbound_relay).finish();
}

std::string LumerkConfigNetwork::debug_text() const {
  return Fields("LumerkConfigNetwork")
      .field("max_connections", max_connections)
      .raw("network_key_password", masked_optional(network_key_password))
      .field("routing_table", routing_table)
      .field("rpc", rpc)
      .field("dht", dht)
      .field("address_types", address_types)
      .field("upnp", upnp)
      .field("detect_address_changes", detect_address_changes)
      .field("tls", tls)
      .field("protocol", protocol)
      .field("privacy", privacy)
      .finish();
}

std::string LumerkConfig::debug_text() const {
  return Fields("LumerkConfig")
      .field("program_name", program_name)
      .field("namespace", namespace_)
      .field("capabilities", capabilities)
      .field("protected_store", protected_store)
      .field("table_store", table_store)
      .field("block_store", block_store)
      .field("network", network)
      .field("internal", internal)
      .finish();
}

}  // namespace lumerk
