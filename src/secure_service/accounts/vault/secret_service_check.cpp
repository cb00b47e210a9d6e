#include "src/secure_service/accounts/vault/secret_service_check.h"

#include "credential_store/secure.h"

namespace messenger {

SecretServiceCheck::SecretServiceCheck(std::string application)
    : probe_([application = std::move(application)] {
        return lumerk::probe_secret_service(application, kSecretServiceProbeLimit);
      }) {}

std::optional<std::string> SecretServiceCheck::check() {
  lumerk::Result<void, std::string> found = probe_();
  std::optional<std::string> missing;
  if (!found) missing = std::string(kNoSecretService) + found.error();
  {
    std::lock_guard lock(mutex_);
    missing_ = missing;
    known_ = true;
  }
  checked_.notify_all();
  return missing;
}

std::optional<std::string> SecretServiceCheck::last() {
  std::unique_lock lock(mutex_);
  // A probe ends within its limit; the wait is bounded the same way should
  // nobody have started one.
  if (!checked_.wait_for(lock, 2 * kSecretServiceProbeLimit, [this] { return known_; })) {
    lock.unlock();
    return check();
  }
  return missing_;
}

std::optional<std::string> SecretServiceCheck::missing_text() {
  if (!last()) return std::nullopt;
  return check();
}

}  // namespace messenger
