// The protected store: the network core's few small secrets (the device
// encryption key) kept outside the encrypted tables, in the desktop's Secret
// Service or, when configured, in the locked fallback file
// "insecure_keyring". Each secret is stored as its unpadded base64url text
// followed by "!".
//
// Every operation that reaches the back end (D-Bus or file I/O) runs on the
// blocking pool and is awaited; one mutex serialises them.
//
// The component steps (init, post_init, pre_terminate, terminate) are plain
// member functions; the core context adapts them to its component interface.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "credential_store/keyring_manager.h"
#include "lumerk_core/crypto/component_directory.h"
#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/core_types/error_report.h"
#include "lumerk_tools/asio.h"
#include "lumerk_tools/result.h"

namespace lumerk {

// What the protected store reads of the core's configuration.
struct ProtectedStoreConfig {
  std::string program_name;       // "program_name": the application of every secret
  std::string network_namespace;  // "namespace"; empty for none
  // The "protected_store" section.
  std::string directory;                     // "directory": holds the fallback file
  bool delete_keys = false;                  // "delete": remove the known keys after start-up
  bool allow_insecure_fallback = false;      // "allow_insecure_fallback"
  bool always_use_insecure_storage = false;  // "always_use_insecure_storage"
};

class ProtectedStore {
 public:
  static constexpr std::string_view kName = "ProtectedStore";
  static constexpr std::string_view kLogFacility = "pstore";
  static constexpr std::array<std::string_view, 2> kKnownKeys = {"device_encryption_key", "_test_key"};

  // `config` gives the current configuration at every call; `log_key` goes
  // into every log event.
  ProtectedStore(std::function<ProtectedStoreConfig()> config, std::string log_key);
  ProtectedStore(const ProtectedStore&) = delete;
  ProtectedStore& operator=(const ProtectedStore&) = delete;

  std::string_view name() const { return kName; }
  std::vector<LogFacilityDecl> log_facilities() const { return {{std::string(kLogFacility), {"#common"}}}; }

  // Opens the back end, then removes the known keys when "delete" is set.
  Awaitable<Result<void, ErrorReport>> init();
  Awaitable<void> post_init();
  Awaitable<void> pre_terminate();
  // Drops the back end, which closes and unlocks the fallback file.
  Awaitable<void> terminate();

  // "lumerk_protected_store", or followed by "_" and the namespace.
  std::string service_name() const;

  // The secret's bytes; none when nothing is stored.
  Awaitable<APIResult<std::optional<std::vector<uint8_t>>>> load_user_secret(std::string key);
  // Whether a readable secret was stored before.
  Awaitable<APIResult<bool>> save_user_secret(std::string key, std::vector<uint8_t> value);
  // Whether a secret was stored.
  Awaitable<APIResult<bool>> remove_user_secret(std::string key);
  // Removes every known key; failures are logged only.
  Awaitable<void> delete_all();

 private:
  // The "delete" setting once the back end is open.
  Result<bool, ErrorReport> open_backend();
  APIResult<std::optional<std::string>> load_text(const std::string& key);
  APIResult<bool> save_text(const std::string& key, const std::string& text);
  APIResult<bool> remove_blocking(const std::string& key);

  void log_debug(std::string message) const;
  void log_error(std::string message) const;

  const std::function<ProtectedStoreConfig()> config_;
  const std::string log_key_;
  std::mutex mutex_;
  std::optional<KeyringManager> backend_;  // guarded by mutex_
};

}  // namespace lumerk
