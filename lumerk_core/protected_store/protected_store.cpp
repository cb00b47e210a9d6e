#include "lumerk_core/protected_store/protected_store.h"

#include <fmt/format.h>

#include "lumerk_core/typed_keys/base64url.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/spawn.h"

namespace lumerk {

namespace {

constexpr std::string_view kServiceName = "lumerk_protected_store";
constexpr std::string_view kFallbackFileName = "insecure_keyring";

std::filesystem::path fallback_file(const ProtectedStoreConfig& c) {
  std::string name(kFallbackFileName);
  if (!c.network_namespace.empty()) name += "_" + c.network_namespace;
  return std::filesystem::path(c.directory) / name;
}

}  // namespace

ProtectedStore::ProtectedStore(std::function<ProtectedStoreConfig()> config, std::string log_key)
    : config_(std::move(config)), log_key_(std::move(log_key)) {}

void ProtectedStore::log_debug(std::string message) const {
  log::debug(kLogFacility, std::move(message), {{"__LUMERK_LOG_KEY", log_key_}});
}

void ProtectedStore::log_error(std::string message) const {
  log::error(kLogFacility, std::move(message), {{"__LUMERK_LOG_KEY", log_key_}});
}

std::string ProtectedStore::service_name() const {
  const ProtectedStoreConfig c = config_();
  std::string name(kServiceName);
  if (!c.network_namespace.empty()) name += "_" + c.network_namespace;
  return name;
}

Result<bool, ErrorReport> ProtectedStore::open_backend() {
  std::lock_guard lock(mutex_);
  const ProtectedStoreConfig c = config_();
  // Opening the Secret Service back end does no I/O and cannot fail: with
  // it chosen, the fallback options have nothing to decide.
  if (!c.always_use_insecure_storage) backend_.emplace(KeyringManager::new_secure(c.program_name));

  if (!c.always_use_insecure_storage && !c.allow_insecure_fallback) {
    if (!backend_) return err(ErrorReport("Could not initialize the protected store."));
  } else if (!backend_) {
    auto insecure = KeyringManager::new_insecure(c.program_name, fallback_file(c));
    if (!insecure) return err(ErrorReport::wrap("failed to create insecure keyring", insecure.error()));
    backend_.emplace(std::move(*insecure));
  }
  return c.delete_keys;
}

Awaitable<Result<void, ErrorReport>> ProtectedStore::init() {
  // Lambdas are built outside the co_await expressions: GCC 12 destroys
  // temporaries of a co_await expression twice.
  auto open = [this] { return open_backend(); };
  auto delete_keys = co_await run_blocking("open protected store", std::move(open));
  if (!delete_keys) co_return err(std::move(delete_keys.error()));
  if (*delete_keys) co_await delete_all();
  co_return Result<void, ErrorReport>{};
}

Awaitable<void> ProtectedStore::post_init() { co_return; }

Awaitable<void> ProtectedStore::pre_terminate() { co_return; }

Awaitable<void> ProtectedStore::terminate() {
  auto close = [this] {
    std::lock_guard lock(mutex_);
    backend_.reset();
  };
  co_await run_blocking("close protected store", std::move(close));
}

APIResult<std::optional<std::string>> ProtectedStore::load_text(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (!backend_) return err(LumerkAPIError::not_initialized());
  auto text = backend_->get_value(service_name(), key);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error().kind() == KeyringError::Kind::NoPasswordFound) return std::optional<std::string>();
  return err(LumerkAPIError::generic("Failed to load user secret: " + text.error().to_string()));
}

APIResult<bool> ProtectedStore::save_text(const std::string& key, const std::string& text) {
  std::lock_guard lock(mutex_);
  if (!backend_) return err(LumerkAPIError::not_initialized());
  auto existed = backend_->set_value(service_name(), key, text);
  if (!existed) return err(LumerkAPIError::generic("failed to save user secret: " + existed.error().to_string()));
  return *existed;
}

APIResult<bool> ProtectedStore::remove_blocking(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (!backend_) return err(LumerkAPIError::not_initialized());
  auto removed = backend_->delete_value(service_name(), key);
  if (removed) return true;
  if (removed.error().kind() == KeyringError::Kind::NoPasswordFound) return false;
  return err(LumerkAPIError::generic("Failed to remove user secret: " + removed.error().to_string()));
}

Awaitable<APIResult<std::optional<std::vector<uint8_t>>>> ProtectedStore::load_user_secret(std::string key) {
  using R = APIResult<std::optional<std::vector<uint8_t>>>;
  auto read = [this, key = std::move(key)] { return load_text(key); };
  auto text = co_await run_blocking("load user secret", std::move(read));
  if (!text) co_return err(std::move(text.error()));
  if (!*text) co_return R(std::nullopt);
  std::string_view body = **text;
  if (!body.ends_with('!')) co_return err(LumerkAPIError::generic("User secret is not a buffer"));
  body.remove_suffix(1);
  auto bytes = decode_base64url_bytes(body);
  if (!bytes) co_return err(LumerkAPIError::generic("Failed to decode"));
  co_return R(std::move(*bytes));
}

Awaitable<APIResult<bool>> ProtectedStore::save_user_secret(std::string key, std::vector<uint8_t> value) {
  std::string text = display_base64url(value);
  text += '!';
  auto write = [this, key = std::move(key), text = std::move(text)] { return save_text(key, text); };
  co_return co_await run_blocking("save user secret", std::move(write));
}

Awaitable<APIResult<bool>> ProtectedStore::remove_user_secret(std::string key) {
  auto erase = [this, key = std::move(key)] { return remove_blocking(key); };
  co_return co_await run_blocking("remove user secret", std::move(erase));
}

Awaitable<void> ProtectedStore::delete_all() {
  for (std::string_view key : kKnownKeys) {
    auto removed = co_await remove_user_secret(std::string(key));
    if (removed)
      log_debug(fmt::format("deleted protected store key '{}'", key));
    else
      log_error(fmt::format("failed to delete '{}': {}", key, removed.error().to_string()));
  }
}

}  // namespace lumerk
