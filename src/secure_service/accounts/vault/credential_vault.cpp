#include "src/secure_service/accounts/vault/credential_vault.h"

#include <sodium.h>

#include "credential_store/secure.h"
#include "src/secure_service/formats/text.h"

namespace messenger {

namespace {

using lumerk::KeyringError;
using Kind = KeyringError::Kind;

constexpr std::string_view kUnavailable = "Credential vault is unavailable: ";
constexpr std::string_view kReadKeyFailed = "Could not read protected key material: ";
constexpr std::string_view kStoreKeyFailed = "Could not store protected key material: ";
constexpr std::string_view kReadTextFailed = "Could not read protected Lumerk rendezvous metadata: ";
constexpr std::string_view kStoreTextFailed = "Could not store protected Lumerk rendezvous metadata: ";
constexpr std::string_view kBlankText = "Protected Lumerk rendezvous metadata cannot be empty.";

// Opening an entry does no I/O on the Secret Service; the store is found
// unreachable (no bus, no service, no answer within the call limit) only by
// the call that follows.
lumerk::SecureKeyring open_store(std::string_view application) {
  return lumerk::SecureKeyring(std::string(application));
}

// The store's description of a failure. The store's own texts name what
// failed and never hold a secret.
std::string description(const KeyringError& e) {
  switch (e.kind()) {
    case Kind::NoBackendFound: return "Couldn't access platform secure storage: " + e.to_string();
    case Kind::NoPasswordFound: return "No matching entry found in secure storage";
    case Kind::Parse: return "Data is not UTF-8 encoded";
    case Kind::SecretServiceError:
    case Kind::IoError:
    case Kind::Generic: break;
  }
  return "Platform secure storage failure: " + e.to_string();
}

std::string failure(std::string_view prefix, const KeyringError& e) {
  if (e.kind() == Kind::NoBackendFound) prefix = kUnavailable;
  std::string text(prefix);
  text += description(e);
  return text;
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// What a read of key material gives for the store's answer.
VaultKeyRead key_read(lumerk::Result<std::vector<uint8_t>, KeyringError> bytes) {
  if (bytes) return std::optional<std::vector<uint8_t>>(std::move(*bytes));
  if (bytes.error().kind() == Kind::NoPasswordFound) return std::optional<std::vector<uint8_t>>();
  return lumerk::err(failure(kReadKeyFailed, bytes.error()));
}

// What a read of a text gives for the store's answer.
VaultTextRead text_read(lumerk::Result<std::string, KeyringError> text) {
  if (text) {
    if (is_blank(*text)) return std::optional<std::string>();
    return std::optional<std::string>(std::move(*text));
  }
  if (text.error().kind() == Kind::NoPasswordFound) return std::optional<std::string>();
  return lumerk::err(failure(kReadTextFailed, text.error()));
}

}  // namespace

std::string vault_failure_description(const KeyringError& e) { return description(e); }

VaultKeyRead vault_read_key_material(std::string_view application, std::string_view service, std::string_view account) {
  return key_read(open_store(application).get_bytes(service, account));
}

VaultWrite vault_write_key_material(std::string_view application, std::string_view service, std::string_view account,
                                    std::span<const uint8_t, 32> key) {
  auto stored = open_store(application).set_bytes(service, account, key);
  if (!stored) return lumerk::err(failure(kStoreKeyFailed, stored.error()));
  return {};
}

VaultTextRead vault_read_entry(std::string_view application, std::string_view service, std::string_view account) {
  return text_read(open_store(application).get_value(service, account));
}

VaultAccountRead vault_read_account(std::string_view application, std::span<const std::string_view> key_services,
                                    std::span<const std::string_view> text_services, std::string_view account) {
  std::vector<std::string_view> services(key_services.begin(), key_services.end());
  services.insert(services.end(), text_services.begin(), text_services.end());
  auto found = open_store(application).get_entries(services, account);
  VaultAccountRead out;
  for (std::size_t i = 0; i < services.size(); ++i) {
    lumerk::Result<std::string, KeyringError> secret =
        found ? std::move((*found)[i]) : lumerk::Result<std::string, KeyringError>(lumerk::err(found.error()));
    // Each answer taken as get_bytes or get_value gives it.
    if (i < key_services.size()) {
      if (!secret) {
        out.keys.push_back(key_read(lumerk::err(secret.error())));
        continue;
      }
      std::vector<uint8_t> bytes(secret->begin(), secret->end());
      if (!secret->empty()) sodium_memzero(secret->data(), secret->size());
      out.keys.push_back(key_read(std::move(bytes)));
    } else {
      if (secret) {
        if (auto bad = lumerk::check_utf8(*secret)) secret = lumerk::err(KeyringError::parse(std::move(*bad)));
      }
      out.texts.push_back(text_read(std::move(secret)));
    }
  }
  return out;
}

VaultWrite vault_check_entry_text(std::string_view value) {
  if (is_blank(value)) return lumerk::err(std::string(kBlankText));
  // What is stored as text must read back as text.
  if (lumerk::check_utf8(value)) {
    std::string text(kStoreTextFailed);
    text += description(KeyringError::parse({}));
    return lumerk::err(std::move(text));
  }
  return {};
}

VaultWrite vault_write_entry(std::string_view application, std::string_view service, std::string_view account,
                             std::string_view value) {
  if (auto checked = vault_check_entry_text(value); !checked) return checked;
  auto stored = open_store(application).store_value(service, account, value);
  if (!stored) return lumerk::err(failure(kStoreTextFailed, stored.error()));
  return {};
}

}  // namespace messenger
