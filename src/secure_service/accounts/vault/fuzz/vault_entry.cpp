// The vault's checks of what it stores and of what it reads back, under a
// private Secret Service. Byte 0 picks what the rest of the input is: 1 a
// text to store, 2 the bytes some other program left in the keyring under a
// text entry, 3 those left under a storage key; anything else only a text
// checked before a write (every keyring call is a D-Bus round trip: inputs
// that need none stay fast). Never crashes; a text passes the check exactly
// when it is UTF-8 and not blank, and then reads back as written; stored
// bytes read as a text only when they are one (blank reads as absent,
// anything else not UTF-8 fails "...: Data is not UTF-8 encoded"), the same
// through the one search of an account; stored key bytes give a storage key
// only when there are exactly 32 of them, and then those. Each write
// replaces what the last input stored, so the keyring does not grow, and
// each input ends once what its keyring calls queued has run, so that
// libFuzzer's per-input leak check stays on.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "credential_store/secure.h"
#include "lumerk_tools/text_checks.h"
#include "src/secure_service/accounts/identities/identities.h"
#include "src/secure_service/accounts/vault/credential_vault.h"
#include "src/secure_service/accounts/vault/fuzz/private_secret_service.h"
#include "src/secure_service/accounts/vault/vault_entries.h"
#include "src/secure_service/formats/text.h"
#include "src/secure_service/state/service_state.h"

namespace vault_fuzz {
namespace {

constexpr const char* kApplication = "tarnwick.messenger.fuzz-vault";
constexpr int64_t kUser = 7;

// A read of stored bytes as a text: what it must give for `bytes`.
void expect_text(const messenger::VaultTextRead& read, std::string_view bytes) {
  if (lumerk::utf8_check(bytes)) {
    if (read || !read.error().ends_with(": Data is not UTF-8 encoded")) std::abort();
  } else if (messenger::trim_white_space(bytes).empty()) {
    if (!read || read->has_value()) std::abort();
  } else if (!read || !read->has_value() || **read != bytes) {
    std::abort();
  }
}

}  // namespace
}  // namespace vault_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool storable = !lumerk::utf8_check(text) && !messenger::trim_white_space(text).empty();
  if (static_cast<bool>(messenger::vault_check_entry_text(text)) != storable) std::abort();
  if (mode < 1 || mode > 3) return 0;

  messenger::fuzzing::enter_private_secret_service();
  const messenger::MessengerServiceState state("unused", vault_fuzz::kApplication);
  const std::string account = messenger::identity_account(vault_fuzz::kUser);
  const lumerk::SecureKeyring keyring(vault_fuzz::kApplication);
  const std::span<const uint8_t> bytes(data + 1, size - 1);
  if (mode == 1) {
    auto written = messenger::write_identity_record_key(state, vault_fuzz::kUser, text);
    if (!storable && written) std::abort();
    if (written) {
      auto read = messenger::read_identity_record_key(state, vault_fuzz::kUser);
      if (!read || !read->has_value() || **read != text) std::abort();
    }
  } else if (mode == 2) {
    if (keyring.set_bytes(messenger::kIdentityOwnerService, account, bytes)) {
      vault_fuzz::expect_text(messenger::read_identity_owner_key(state, vault_fuzz::kUser), text);
      vault_fuzz::expect_text(messenger::read_identity_entries(state, vault_fuzz::kUser).owner_key, text);
    }
  } else if (keyring.set_bytes(messenger::kStorageKeyService, account, bytes)) {
    auto key = messenger::local_storage_key(state, vault_fuzz::kUser);
    if (bytes.size() == 32) {
      if (!key || !std::equal(key->bytes.begin(), key->bytes.end(), bytes.begin())) std::abort();
    } else if (key || key.error() != messenger::kStorageKeyLength) {
      std::abort();
    }
  }
  messenger::fuzzing::settle_secret_service();
  return 0;
}
