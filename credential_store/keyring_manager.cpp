#include "credential_store/keyring_manager.h"

namespace lumerk {

namespace {

// Every text that reaches a back end is UTF-8: both keep texts, not bytes.
Result<void, KeyringError> check_texts(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    if (auto bad = check_utf8(t)) return err(KeyringError::parse(std::move(*bad)));
  }
  return {};
}

}  // namespace

KeyringManager KeyringManager::new_secure(std::string application, std::chrono::milliseconds call_limit) {
  return KeyringManager(Secure(std::move(application), call_limit));
}

Result<KeyringManager, KeyringError> KeyringManager::new_insecure(std::string application, std::filesystem::path file) {
  if (auto ok = check_texts({application}); !ok) return err(ok.error());
  auto keyring = Insecure::open(std::move(application), std::move(file));
  if (!keyring) return err(keyring.error());
  return KeyringManager(std::move(*keyring));
}

const std::string& KeyringManager::application() const {
  if (auto* s = std::get_if<Secure>(&impl_)) return s->application();
  return std::get<std::unique_ptr<Insecure>>(impl_)->application();
}

Result<std::string, KeyringError> KeyringManager::get_value(std::string_view service, std::string_view key) {
  if (auto ok = check_texts({application(), service, key}); !ok) return err(ok.error());
  if (auto* s = std::get_if<Secure>(&impl_)) return s->get_value(service, key);
  return std::get<std::unique_ptr<Insecure>>(impl_)->get_value(service, key);
}

Result<bool, KeyringError> KeyringManager::set_value(std::string_view service, std::string_view key,
                                                     std::string_view value) {
  if (auto ok = check_texts({application(), service, key, value}); !ok) return err(ok.error());
  if (auto* s = std::get_if<Secure>(&impl_)) return s->set_value(service, key, value);
  return std::get<std::unique_ptr<Insecure>>(impl_)->set_value(service, key, value);
}

Result<void, KeyringError> KeyringManager::delete_value(std::string_view service, std::string_view key) {
  if (auto ok = check_texts({application(), service, key}); !ok) return err(ok.error());
  if (auto* s = std::get_if<Secure>(&impl_)) return s->delete_value(service, key);
  return std::get<std::unique_ptr<Insecure>>(impl_)->delete_value(service, key);
}

}  // namespace lumerk
