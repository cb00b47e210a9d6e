#include "lumerk_core/network_manager/network_key.h"

#include <span>
#include <vector>

#include "lumerk_tools/log.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

std::vector<uint8_t> password_bytes(const std::string& password) { return {password.begin(), password.end()}; }

}  // namespace

std::optional<SharedSecret> derive_network_key(const CryptoSystem& system, const std::optional<std::string>& password) {
  if (!password || password->empty()) return std::nullopt;
  log::info("net", "Using network key");
  std::vector<uint8_t> bytes = password_bytes(*password);
  const HashDigest salt = system.generate_hash(bytes);
  auto key = system.derive_shared_secret(bytes, salt.value().bytes());
  secure_wipe(bytes);
  return unwrap_or_log_with_message(std::move(key), "failed to derive network key");
}

Awaitable<std::optional<SharedSecret>> derive_network_key_async(CryptoSystemGuard system,
                                                                std::optional<std::string> password) {
  if (!password || password->empty()) co_return std::nullopt;
  log::info("net", "Using network key");
  std::vector<uint8_t> bytes = password_bytes(*password);
  const HashDigest salt = system->generate_hash(bytes);
  std::vector<uint8_t> salt_bytes = salt.value().to_vec();
  auto derivation = system.derive_shared_secret_async(std::move(bytes), std::move(salt_bytes));
  auto key = co_await std::move(derivation);
  co_return unwrap_or_log_with_message(std::move(key), "failed to derive network key");
}

std::string network_key_debug_text(const std::optional<SharedSecret>& key) {
  return key ? "Some(" + key->debug_text() + ")" : "None";
}

}  // namespace lumerk
