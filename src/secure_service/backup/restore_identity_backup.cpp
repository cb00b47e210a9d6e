#include "src/secure_service/backup/restore_identity_backup.h"

#include <fmt/format.h>
#include <sodium.h>
#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <type_traits>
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
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/identity_rows.h"
#include "src/secure_service/store/portable_statements.h"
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

struct DecodedMessage {
  const PortableMessage* row = nullptr;
  Blob nonce;
  Blob cipher;
};

lumerk::Result<std::vector<DecodedMessage>, std::string> decode_messages(const std::vector<PortableMessage>& rows) {
  std::vector<DecodedMessage> out;
  out.reserve(rows.size());
  for (const PortableMessage& row : rows) {
    auto nonce = decode_base64(trim_white_space(row.body_nonce));
    if (!nonce) return err(std::string("Identity backup contains an invalid message nonce."));
    auto cipher = decode_base64(trim_white_space(row.body_cipher));
    if (!cipher) return err(std::string("Identity backup contains invalid encrypted message data."));
    if (nonce->size() != kNonceSize)
      return err(std::string("Identity backup contains a message nonce with the wrong size."));
    out.push_back(DecodedMessage{&row, std::move(*nonce), std::move(*cipher)});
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

// Binds one row's values to positions 1..n of a statement prepared once
// for its table, texts and blobs without copies (the row outlives the
// step); the first failure sticks.
class RowBinder {
 public:
  explicit RowBinder(CachedStatement& statement) : statement_(statement) {}

  template <class... Vs>
  DbResult<void> row(const Vs&... values) {
    next_ = 1;
    error_.reset();
    (bind(values), ...);
    if (error_) return lumerk::err(std::move(*error_));
    if (next_ - 1 != statement_.parameter_count()) return lumerk::err(DbError::of(DbError::Kind::WrongParameterCount));
    return {};
  }

 private:
  template <class V>
  void bind(const V& v) {
    if (error_ || next_ > statement_.parameter_count()) {
      ++next_;
      return;
    }
    const int at = next_++;
    lumerk::Result<void, lumerk::DatabaseError> bound;
    if constexpr (std::is_same_v<V, std::optional<std::string>>) {
      if (!v) {
        if (const int rc = sqlite3_bind_null(statement_.get(), at); rc != SQLITE_OK) {
          error_ = sqlite_failure(rc);
        }
        return;
      }
      bound = statement_.bind_text(at, *v);
    } else if constexpr (std::is_same_v<V, std::string>) {
      bound = statement_.bind_text(at, v);
    } else if constexpr (std::is_same_v<V, Blob>) {
      bound = statement_.bind_blob(at, v);
    } else {
      static_assert(std::is_integral_v<V>, "a row value is an integer, a text, an optional text or a blob");
      if (const int rc = sqlite3_bind_int64(statement_.get(), at, static_cast<int64_t>(v)); rc != SQLITE_OK) {
        error_ = sqlite_failure(rc);
      }
      return;
    }
    if (!bound) error_ = DbError::from(bound.error());
  }
  DbError sqlite_failure(int rc) const {
    sqlite3* db = sqlite3_db_handle(statement_.get());
    int code = sqlite3_extended_errcode(db);
    if (code == SQLITE_OK) code = rc;
    return DbError{DbError::Kind::Database, code, sqlite3_errmsg(db)};
  }

  CachedStatement& statement_;
  int next_ = 1;
  std::optional<DbError> error_;
};

// The rows of one table through one prepared statement, each bound, stepped
// once and reset; the first failure ends the restore with the table's text.
template <class Rows, class BindRow>
Step insert_rows(Connection& c, std::string_view sql, std::string_view failure, const Rows& rows, BindRow bind_row) {
  if (rows.empty()) return {};
  auto fail = [&](const DbError& e) { return err(fmt::format("{}{}", failure, e.to_string())); };
  auto statement = prepare_cached_statement(c, sql);
  if (!statement) return fail(statement.error());
  RowBinder binder(*statement);
  for (const auto& row : rows) {
    if (auto bound = bind_row(binder, row); !bound) return fail(bound.error());
    auto ran = statement->run_for_effect();
    auto reset = statement->reset();
    if (!ran) return fail(DbError::from(ran.error()));
    if (!reset) return fail(DbError::from(reset.error()));
  }
  return {};
}

// One table of the restore: its statement, the text its failure starts
// with, its rows and how one row is bound.
template <class Rows, class BindRow>
struct RowTable {
  std::string_view sql;
  std::string_view failure;
  const Rows& rows;
  BindRow bind_row;
};
template <class Rows, class BindRow>
RowTable(std::string_view, std::string_view, const Rows&, BindRow) -> RowTable<Rows, BindRow>;

// Each table in turn, in the order given; the first failure ends it.
template <class... Tables>
Step insert_tables(Connection& c, const Tables&... tables) {
  Step s;
  (void)((s = insert_rows(c, tables.sql, tables.failure, tables.rows, tables.bind_row), static_cast<bool>(s)) && ...);
  return s;
}

Step insert_state(Connection& c, const PortableIdentityState& p, int64_t a,
                  const std::vector<DecodedMessage>& messages) {
  return insert_tables(
      c,
      RowTable{portable_statements::kRestoreContacts, "Could not restore contact: ", p.contacts,
               [&](RowBinder& b, const PortableContact& r) {
                 return b.row(a, r.peer_user_id, r.username, r.public_key, r.blocked, r.muted, r.alias, r.category,
                              r.added_at, r.updated_at);
               }},
      RowTable{portable_statements::kRestoreContactRequests,
               "Could not restore pending contact request: ", p.contact_requests,
               [&](RowBinder& b, const PortableContactRequest& r) {
                 return b.row(a, r.peer_user_id, r.direction, r.request_id, r.username, r.public_key,
                              r.identity_record_key, r.status, r.created_at, r.updated_at, r.last_sent_at,
                              r.next_attempt_at, r.last_error);
               }},
      RowTable{portable_statements::kRestoreBlockedIdentities,
               "Could not restore blocked identity: ", p.blocked_identities,
               [&](RowBinder& b, const PortableBlockedIdentity& r) {
                 return b.row(a, r.peer_user_id, r.username, r.public_key, r.created_at, r.updated_at);
               }},
      RowTable{portable_statements::kRestorePeers, "Could not restore peer trust: ", p.peers,
               [&](RowBinder& b, const PortablePeer& r) {
                 return b.row(a, r.peer_user_id, r.username, r.public_key, r.verified, r.first_seen_at, r.updated_at);
               }},
      RowTable{portable_statements::kRestorePeerRendezvous,
               "Could not restore peer rendezvous pointer: ", p.peer_rendezvous,
               [&](RowBinder& b, const PortablePeerRendezvous& r) {
                 return b.row(a, r.peer_user_id, r.device_id, r.device_name, r.record_key, r.app_version,
                              r.last_seen_at, r.first_seen_at, r.updated_at);
               }},
      RowTable{portable_statements::kRestorePeerIdentityRecords,
               "Could not restore peer identity-directory pointer: ", p.peer_identity_records,
               [&](RowBinder& b, const PortablePeerIdentityRecord& r) {
                 return b.row(a, r.peer_user_id, r.record_key, r.updated_at);
               }},
      RowTable{portable_statements::kRestoreGroups, "Could not restore group: ", p.groups,
               [&](RowBinder& b, const PortableGroup& r) {
                 return b.row(a, r.group_id, r.name, r.owner_user_id, r.role, r.manifest_record_key, r.revision,
                              r.deleted, r.left_locally, r.muted, r.created_at, r.updated_at, r.last_synced_at);
               }},
      RowTable{portable_statements::kRestoreGroupMembers, "Could not restore group member: ", p.group_members,
               [&](RowBinder& b, const PortableGroupMember& r) {
                 return b.row(a, r.group_id, r.peer_user_id, r.username, r.public_key, r.role, r.active, r.updated_at);
               }},
      // Only a wire id already stored (under any identity, or earlier in
      // this state) skips a message; any other constraint fails it.
      RowTable{portable_statements::kRestoreMessages, "Could not restore encrypted message history: ", messages,
               [&](RowBinder& b, const DecodedMessage& m) {
                 const PortableMessage& r = *m.row;
                 return b.row(r.wire_id, a, r.conversation_type, r.target_id, r.sender_user_id, r.sender_username,
                              m.nonce, m.cipher, r.created_at, r.is_self, r.read_at);
               }},
      RowTable{portable_statements::kRestoreReceipts, "Could not restore delivery state: ", p.receipts,
               [&](RowBinder& b, const PortableReceipt& r) {
                 return b.row(a, r.wire_id, r.recipient_user_id, r.delivered_at, r.read_at, r.attempt_count,
                              r.next_attempt_at, r.failed, r.last_handoff_ok, r.last_error);
               }});
}

// The identity row and its rows in one transaction, committed only once
// `before_commit` (the vault's writes) has succeeded; any failure before the
// commit rolls it all back.
Step insert_identity(MessengerServiceState& state, const PortableIdentityState& p, const std::string& name,
                     const std::vector<DecodedMessage>& messages, const std::function<Step()>& before_commit) {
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
