#include "src/secure_service/backup/restore_identity_backup.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "src/secure_service/accounts/identities/identities.h"
#include "src/secure_service/accounts/vault/credential_vault.h"
#include "src/secure_service/accounts/vault/vault_entries.h"
#include "src/secure_service/crypto/sealing.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/text.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/backup_rows.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/identity_rows.h"
#include "src/secure_service/store/statements.h"

namespace messenger {
namespace {

using lumerk::err;
using Restored = lumerk::Result<SecureStatus, std::string>;
using Step = lumerk::Result<void, std::string>;

constexpr std::size_t kMaxDisplayNameChars = 48;
constexpr std::size_t kNonceSize = 24;

// Bytes that held key material, wiped when they end.
struct WipedBytes {
  std::vector<uint8_t> bytes;
  ~WipedBytes() {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
  }
};

// A 32-byte key from standard Base64, white space around it trimmed.
lumerk::Result<crypto::SecretKey, std::string> decode_key(std::string_view text, std::string_view label) {
  auto decoded = decode_base64(trim_white_space(text));
  if (!decoded) return err(fmt::format("{} is invalid.", label));
  WipedBytes bytes{std::move(*decoded)};
  if (bytes.bytes.size() != 32) return err(fmt::format("{} must be exactly 32 bytes.", label));
  crypto::SecretKey key;
  std::copy(bytes.bytes.begin(), bytes.bytes.end(), key.bytes.begin());
  return key;
}

using backup_rows::RestoredMessage;

lumerk::Result<std::vector<RestoredMessage>, std::string> decode_messages(const std::vector<PortableMessage>& rows) {
  std::vector<RestoredMessage> out;
  out.reserve(rows.size());
  for (const PortableMessage& row : rows) {
    auto nonce = decode_base64(trim_white_space(row.body_nonce));
    if (!nonce) return err(std::string("Identity backup contains an invalid message nonce."));
    auto cipher = decode_base64(trim_white_space(row.body_cipher));
    if (!cipher) return err(std::string("Identity backup contains invalid encrypted message data."));
    if (nonce->size() != kNonceSize)
      return err(std::string("Identity backup contains a message nonce with the wrong size."));
    out.push_back(RestoredMessage{&row, std::move(*nonce), std::move(*cipher)});
  }
  return out;
}

bool has_directory_credentials(const PortableIdentityState& p) {
  return p.identity_directory_record_key && p.identity_directory_owner_keypair;
}

// Every check a vault write of the state's texts would make, in the order of
// the writes, before anything is written.
Step check_vault_texts(const PortableIdentityState& p) {
  if (has_directory_credentials(p)) {
    if (auto ok = vault_check_entry_text(*p.identity_directory_record_key); !ok) return ok;
    if (auto ok = vault_check_entry_text(*p.identity_directory_owner_keypair); !ok) return ok;
  }
  for (const PortableGroupCredential& g : p.group_credentials) {
    if (trim_white_space(g.record_key).empty() || trim_white_space(g.owner_keypair).empty()) {
      return err(std::string("Identity backup contains incomplete group owner credentials."));
    }
    if (auto ok = vault_check_entry_text(g.record_key); !ok) return ok;
    if (auto ok = vault_check_entry_text(g.owner_keypair); !ok) return ok;
  }
  return {};
}

// One table's rows, restored under the account; a failure starts with the
// table's text.
template <class Row>
Step restore_table(Connection& c, int64_t account, std::string_view failure, const std::vector<Row>& rows) {
  if (auto restored = backup_rows::restore(c, account, rows); !restored) {
    return err(fmt::format("{}{}", failure, restored.error().to_string()));
  }
  return {};
}

// Each table in turn; the first failure ends it.
Step insert_state(Connection& c, const PortableIdentityState& p, int64_t a,
                  const std::vector<RestoredMessage>& messages) {
  Step s;
  (void)((s = restore_table(c, a, "Could not restore contact: ", p.contacts)) &&
         (s = restore_table(c, a, "Could not restore pending contact request: ", p.contact_requests)) &&
         (s = restore_table(c, a, "Could not restore blocked identity: ", p.blocked_identities)) &&
         (s = restore_table(c, a, "Could not restore peer trust: ", p.peers)) &&
         (s = restore_table(c, a, "Could not restore peer rendezvous pointer: ", p.peer_rendezvous)) &&
         (s = restore_table(c, a, "Could not restore peer identity-directory pointer: ", p.peer_identity_records)) &&
         (s = restore_table(c, a, "Could not restore group: ", p.groups)) &&
         (s = restore_table(c, a, "Could not restore group member: ", p.group_members)) &&
         // Only a wire id already stored (under any identity, or earlier in
         // this state) skips a message; any other constraint fails it.
         (s = restore_table(c, a, "Could not restore encrypted message history: ", messages)) &&
         (s = restore_table(c, a, "Could not restore delivery state: ", p.receipts)));
  return s;
}

// The identity row and its rows in one transaction, committed only once
// `before_commit` (the vault's writes) has succeeded; any failure before the
// commit rolls it all back.
Step insert_identity(MessengerServiceState& state, const PortableIdentityState& p, const std::string& name,
                     const std::vector<RestoredMessage>& messages, const std::function<Step()>& before_commit) {
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  Connection& c = **connection;
  auto transaction = begin_deferred_transaction(c);
  if (!transaction) {
    return err(fmt::format("Could not begin identity restore transaction: {}", transaction.error().to_string()));
  }
  const std::string now = now_rfc3339();
  const LocalIdentity identity{name, p.status, p.away_message, p.settings_json, p.user_id};
  if (auto added = identity_rows::insert_restored(c, identity, now); !added) {
    return err(fmt::format("Could not restore local identity profile: {}", added.error().to_string()));
  }
  if (auto rows = insert_state(c, p, p.user_id, messages); !rows) return rows;
  if (auto written = before_commit(); !written) return written;
  if (auto committed = commit_transaction(std::move(*transaction)); !committed) {
    return err(fmt::format("Could not commit identity restore: {}", committed.error().to_string()));
  }
  return {};
}

// The vault's entries of the state, in their fixed order.
Step write_vault(const MessengerServiceState& state, const PortableIdentityState& p,
                 const crypto::SecretKey& identity_key, const crypto::SecretKey& storage_key) {
  const int64_t id = p.user_id;
  if (auto w = write_identity_key(state, id, identity_key.bytes); !w) return w;
  if (auto w = write_storage_key(state, id, storage_key.bytes); !w) return w;
  if (has_directory_credentials(p)) {
    if (auto w = write_identity_record_key(state, id, *p.identity_directory_record_key); !w) return w;
    if (auto w = write_identity_owner_key(state, id, *p.identity_directory_owner_keypair); !w) return w;
  }
  for (const PortableGroupCredential& g : p.group_credentials) {
    if (auto w = write_group_record_key(state, id, g.group_id, g.record_key); !w) return w;
    if (auto w = write_group_owner_key(state, id, g.group_id, g.owner_keypair); !w) return w;
  }
  return {};
}

}  // namespace

Restored restore_identity_backup(MessengerServiceState& state, const PortableIdentityState& p,
                                 const RestoreHooks& hooks) {
  // 1-4: version, id, name, private key, fingerprint.
  if (p.v != kPortableIdentityStateVersion || p.user_id <= 0) {
    return err(std::string("Identity backup version or identity ID is invalid."));
  }
  const std::string name(trim_white_space(p.username));
  if (name.empty() || char_count(name) > kMaxDisplayNameChars) return err(std::string(kDisplayNameLength));
  auto identity_key = decode_key(p.identity_secret, "Identity backup private key");
  if (!identity_key) return err(std::move(identity_key.error()));
  if (format_key_fingerprint(crypto::x25519_public_key(identity_key->bytes)) != p.fingerprint) {
    return err(std::string("Identity backup fingerprint does not match its private key."));
  }

  // 5-6: nobody here has this id or this name; both looked up on one
  // connection.
  {
    auto connection = open_local_database(state.database_path);
    if (!connection) return err(std::move(connection.error()));
    auto existing = read_local_identity(**connection, p.user_id);
    if (!existing) return err(std::move(existing.error()));
    if (existing->has_value()) return err(std::string("That cryptographic identity already exists on this device."));
    auto named = find_local_identity(**connection, name);
    if (!named) return err(std::move(named.error()));
    if (named->has_value()) {
      return err(fmt::format("A different local identity already uses the display name '{}'.", name));
    }
  }

  // 7-9: credentials, storage key, messages.
  if (p.identity_directory_record_key.has_value() != p.identity_directory_owner_keypair.has_value()) {
    return err(std::string("Identity backup contains incomplete Lumerk identity-directory credentials."));
  }
  crypto::SecretKey storage_key;
  if (p.storage_key) {
    auto decoded = decode_key(*p.storage_key, "Identity backup storage key");
    if (!decoded) return err(std::move(decoded.error()));
    storage_key = *decoded;
  } else {
    randombytes_buf(storage_key.bytes.data(), storage_key.bytes.size());
  }
  auto messages = decode_messages(p.messages);
  if (!messages) return err(std::move(messages.error()));

  // The vault: a different key for this id is never replaced, and every text
  // it will store must pass its checks before the database is touched. The
  // one search that finds the key held also finds the identity-directory
  // credentials held, which the session takes when the state carries none.
  IdentityVaultRead vault = read_identity_entries(state, p.user_id);
  auto& held = vault.identity_key;
  if (!held) return err(std::move(held.error()));
  if (held->has_value()) {
    WipedBytes held_bytes{std::move(**held)};
    if (held_bytes.bytes.size() != identity_key->bytes.size() ||
        sodium_memcmp(held_bytes.bytes.data(), identity_key->bytes.data(), identity_key->bytes.size()) != 0) {
      return err(std::string(kDifferentVaultKey));
    }
  }
  if (auto checked = check_vault_texts(p); !checked) return err(std::move(checked.error()));

  // 10-14: the identity and its rows, all or nothing, and the key material
  // written to the vault inside that transaction, before its commit: a
  // failure or a crash before the commit leaves no identity row (entries
  // already in the vault are this state's own, rewritten by its next
  // restore), and a committed identity always has its keys. A restore that
  // loses a race for the id fails at its insert, before it writes the vault.
  auto inserted = insert_identity(state, p, name, *messages, [&]() -> Step {
    if (hooks.before_vault) hooks.before_vault();
    return write_vault(state, p, *identity_key, storage_key);
  });
  if (!inserted) return err(std::move(inserted.error()));
  if (hooks.after_commit) hooks.after_commit();

  // 15-17: the restored identity becomes the active one; the two writes,
  // each committed on its own, share one connection.
  {
    auto connection = open_local_database(state.database_path);
    if (!connection) return err(std::move(connection.error()));
    if (auto saved = save_active_identity(**connection, p.user_id); !saved) return err(std::move(saved.error()));
    if (auto flag = save_sign_out_flag(**connection, false); !flag) return err(std::move(flag.error()));
  }
  // The keys and the identity-directory credentials were written above:
  // they are installed as written, not read back; without credentials in
  // the state, those the vault held are installed.
  RestoredDirectoryCredentials directory{std::move(vault.record_key), std::move(vault.owner_key)};
  if (has_directory_credentials(p)) {
    directory = RestoredDirectoryCredentials{std::optional<std::string>(*p.identity_directory_record_key),
                                             std::optional<std::string>(*p.identity_directory_owner_keypair)};
  }
  return install_restored_identity(state, LocalIdentity{name, p.status, p.away_message, p.settings_json, p.user_id},
                                   *identity_key, storage_key, directory);
}

}  // namespace messenger
