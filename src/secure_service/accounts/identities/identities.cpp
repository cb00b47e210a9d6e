#include "src/secure_service/accounts/identities/identities.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "credential_store/secure.h"
#include "lumerk_tools/spawn.h"
#include "src/secure_service/accounts/vault/vault_entries.h"
#include "src/secure_service/formats/ids.h"
#include "src/secure_service/formats/text.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/identity_rows.h"
#include "src/secure_service/store/message_rows.h"
#include "src/secure_service/store/statements.h"

namespace messenger {

namespace {

constexpr std::string_view kFindFailed = "Could not find local Messenger identity: ";
constexpr std::string_view kReadFailed = "Could not read local Messenger identity: ";
constexpr std::string_view kReadActiveFailed = "Could not read active local identity: ";
constexpr std::string_view kSaveActiveFailed = "Could not save active local identity: ";
constexpr std::string_view kClearActiveFailed = "Could not clear active local identity: ";
constexpr std::string_view kReadSignOutFailed = "Could not read local sign-out state: ";
constexpr std::string_view kSaveSignOutFailed = "Could not save local sign-out state: ";
constexpr std::string_view kCreateFailed = "Could not create local Messenger identity: ";
constexpr std::string_view kInspectIdentitiesFailed = "Could not inspect existing local identities: ";
constexpr std::string_view kInspectPriorFailed = "Could not inspect prior local identity state: ";
constexpr std::string_view kMigrateFailed = "Could not migrate local Messenger identity: ";
constexpr std::string_view kVaultUnavailable = "Credential vault is unavailable: ";
constexpr std::string_view kReadDeviceFailed = "Could not read device identity: ";
constexpr std::string_view kStoreDeviceFailed = "Could not store device identity: ";

constexpr std::size_t kMaxDisplayName = 48;

std::string caused(std::string_view prefix, const DbError& cause) { return std::string(prefix) + cause.to_string(); }

// One identity row as `read` gives it; none for no row, else the prefixed
// cause.
IdentityLookup identity_lookup(DbResult<LocalIdentity> row, std::string_view prefix) {
  if (row) return std::optional<LocalIdentity>(std::move(*row));
  if (row.error().is_no_rows()) return std::optional<LocalIdentity>();
  return lumerk::err(caused(prefix, row.error()));
}

// The same on a connection of its own.
template <class Read>
IdentityLookup identity_lookup(const std::string& path, Read read, std::string_view prefix) {
  auto connection = open_local_database(path);
  if (!connection) return lumerk::err(std::move(connection.error()));
  return identity_lookup(read(**connection), prefix);
}

// The trimmed name, or the length rule's text.
lumerk::Result<std::string, std::string> checked_display_name(std::string_view entered) {
  const std::string_view name = trim_white_space(entered);
  const std::size_t count = char_count(name);
  if (count < 1 || count > kMaxDisplayName) return lumerk::err(std::string(kDisplayNameLength));
  return std::string(name);
}

// Ends any device pairing in progress.
void cancel_pairing(MessengerServiceState& state) {
  state.pairing_status.set(PairingStatus{});
  state.pending_pairing.set(std::nullopt);
}

AccountsStep migrate_contacts(MessengerServiceState& state, int64_t user_id) {
  auto migrated = migrate_prior_contacts(state.database_path, user_id);
  if (!migrated) return lumerk::err(std::move(migrated.error()));
  return {};
}

crypto::SecretKey random_secret() {
  crypto::SecretKey key;
  randombytes_buf(key.bytes.data(), key.bytes.size());
  return key;
}

struct DeviceId {
  std::string id;
  // Made and stored just now: no entry under it can exist yet.
  bool made = false;
};

// This installation's device id, made and stored when there is none.
lumerk::Result<DeviceId, std::string> device_id(const MessengerServiceState& state) {
  using lumerk::KeyringError;
  const lumerk::SecureKeyring store{state.vault_application};
  auto stored = store.get_value(kDeviceIdService, kDeviceIdAccount);
  if (stored && !trim_white_space(*stored).empty()) return DeviceId{std::move(*stored), false};
  if (!stored && stored.error().kind() != KeyringError::Kind::NoPasswordFound) {
    const auto prefix = stored.error().kind() == KeyringError::Kind::NoBackendFound ? kVaultUnavailable
                                                                                    : kReadDeviceFailed;
    return lumerk::err(std::string(prefix) + vault_failure_description(stored.error()));
  }
  std::string made = new_uuid_v4_text();
  const lumerk::SecureKeyring reopened{state.vault_application};
  // The entry was just looked up: it is replaced without a second look.
  auto written = reopened.store_value(kDeviceIdService, kDeviceIdAccount, made);
  if (!written) {
    const auto prefix = written.error().kind() == KeyringError::Kind::NoBackendFound ? kVaultUnavailable
                                                                                     : kStoreDeviceFailed;
    return lumerk::err(std::string(prefix) + vault_failure_description(written.error()));
  }
  return DeviceId{std::move(made), true};
}

// The device id and the record credentials read after the two keys, then
// the new context installed. `directory`: the identity-directory
// credentials when the caller holds them, else read here.
SessionResult install_session(MessengerServiceState& state, const LocalIdentity& identity, IdentityKeyPair keypair,
                              const crypto::SecretKey& storage_key, const RestoredDirectoryCredentials* directory) {
  auto device = device_id(state);
  if (!device) return lumerk::err(std::move(device.error()));

  state.retries.exchange(0);
  state.failed_deliveries.exchange(0);

  SecureContext context;
  // A device id made just now names no rendezvous entry yet.
  if (!device->made) {
    auto rendezvous_key = read_rendezvous_record_key(state, identity.user_id, device->id);
    if (!rendezvous_key) return lumerk::err(std::move(rendezvous_key.error()));
    auto rendezvous_owner = rendezvous_owner_entry(state, identity.user_id, device->id);
    if (!rendezvous_owner) return lumerk::err(std::move(rendezvous_owner.error()));
    context.rendezvous_record_key = std::move(*rendezvous_key);
    context.rendezvous_owner_keypair = std::move(*rendezvous_owner);
  }
  if (directory != nullptr) {
    if (!directory->record_key) return lumerk::err(directory->record_key.error());
    if (!directory->owner_keypair) return lumerk::err(directory->owner_keypair.error());
    context.identity_record_key = *directory->record_key;
    context.identity_owner_keypair = *directory->owner_keypair;
  } else {
    auto directory_key = read_identity_record_key(state, identity.user_id);
    if (!directory_key) return lumerk::err(std::move(directory_key.error()));
    auto directory_owner = read_identity_owner_key(state, identity.user_id);
    if (!directory_owner) return lumerk::err(std::move(directory_owner.error()));
    context.identity_record_key = std::move(*directory_key);
    context.identity_owner_keypair = std::move(*directory_owner);
  }

  context.username = identity.username;
  context.device_id = std::move(device->id);
  context.user_id = identity.user_id;
  context.storage_key = storage_key;
  context.identity_keypair = std::move(keypair);

  // The previous context ends outside the lock.
  std::optional<SecureContext> previous(std::move(context));
  state.context.with([&](std::optional<SecureContext>& slot) { slot.swap(previous); });
  previous.reset();
  return secure_status(state);
}

}  // namespace

std::optional<int64_t> parse_active_user_id(std::string_view text) { return parse_decimal_i64(text); }

lumerk::Result<crypto::SecretKey, std::string> local_storage_key(const MessengerServiceState& state, int64_t user_id) {
  const std::string account = identity_account(user_id);
  auto stored = vault_read_key_material(state.vault_application, kStorageKeyService, account);
  if (!stored) return lumerk::err(std::move(stored.error()));
  if (*stored) {
    std::vector<uint8_t>& bytes = **stored;
    const bool fits = bytes.size() == 32;
    crypto::SecretKey key;
    if (fits) std::copy(bytes.begin(), bytes.end(), key.bytes.begin());
    sodium_memzero(bytes.data(), bytes.size());
    if (!fits) return lumerk::err(std::string(kStorageKeyLength));
    return key;
  }
  crypto::SecretKey key = random_secret();
  auto written = vault_write_key_material(state.vault_application, kStorageKeyService, account, key.bytes);
  if (!written) return lumerk::err(std::move(written.error()));
  return key;
}

SessionResult load_identity_key(MessengerServiceState& state, const LocalIdentity& identity) {
  auto stored = read_identity_key(state, identity.user_id);
  if (!stored) return lumerk::err(std::move(stored.error()));
  if (!*stored) return lumerk::err(std::string(kMissingIdentityKey));
  IdentityKeyPair keypair;
  {
    std::vector<uint8_t>& bytes = **stored;
    const bool fits = bytes.size() == 32;
    if (fits) std::copy(bytes.begin(), bytes.end(), keypair.secret_key.bytes.begin());
    sodium_memzero(bytes.data(), bytes.size());
    if (!fits) return lumerk::err(std::string(kIdentityKeyLength));
  }
  keypair.public_key = crypto::x25519_public_key(keypair.secret_key.bytes);

  auto storage_key = local_storage_key(state, identity.user_id);
  if (!storage_key) return lumerk::err(std::move(storage_key.error()));
  return install_session(state, identity, std::move(keypair), *storage_key, nullptr);
}

SessionResult install_restored_identity(MessengerServiceState& state, const LocalIdentity& identity,
                                        const crypto::SecretKey& identity_key, const crypto::SecretKey& storage_key,
                                        const RestoredDirectoryCredentials& directory) {
  IdentityKeyPair keypair;
  keypair.secret_key = identity_key;
  keypair.public_key = crypto::x25519_public_key(keypair.secret_key.bytes);
  return install_session(state, identity, std::move(keypair), storage_key, &directory);
}

IdentityLookup find_local_identity(MessengerServiceState& state, std::string_view display_name) {
  const std::string name(trim_white_space(display_name));
  return identity_lookup(
      state.database_path, [&](Connection& db) { return identity_rows::by_name(db, name); }, kFindFailed);
}

IdentityLookup read_local_identity(MessengerServiceState& state, int64_t user_id) {
  return identity_lookup(
      state.database_path, [&](Connection& db) { return identity_rows::by_id(db, user_id); }, kReadFailed);
}

IdentityLookup find_local_identity(Connection& connection, std::string_view display_name) {
  return identity_lookup(identity_rows::by_name(connection, std::string(trim_white_space(display_name))), kFindFailed);
}

IdentityLookup read_local_identity(Connection& connection, int64_t user_id) {
  return identity_lookup(identity_rows::by_id(connection, user_id), kReadFailed);
}

IdentityLookup read_active_identity(MessengerServiceState& state) {
  std::optional<int64_t> user_id;
  {
    auto connection = open_local_database(state.database_path);
    if (!connection) return lumerk::err(std::move(connection.error()));
    auto value = meta_rows::active_user_id(**connection);
    if (!value) {
      if (value.error().is_no_rows()) return std::optional<LocalIdentity>();
      return lumerk::err(caused(kReadActiveFailed, value.error()));
    }
    user_id = parse_active_user_id(*value);
  }
  if (!user_id) return std::optional<LocalIdentity>();
  auto identity = read_local_identity(state, *user_id);
  if (!identity || !*identity) return identity;
  if (auto migrated = migrate_contacts(state, *user_id); !migrated) return lumerk::err(std::move(migrated.error()));
  return identity;
}

AccountsStep save_active_identity(MessengerServiceState& state, std::optional<int64_t> user_id) {
  auto connection = open_local_database(state.database_path);
  if (!connection) return lumerk::err(std::move(connection.error()));
  return save_active_identity(**connection, user_id);
}

AccountsStep save_active_identity(Connection& connection, std::optional<int64_t> user_id) {
  if (user_id) {
    auto saved = meta_rows::save_active_user_id(connection, std::to_string(*user_id));
    if (!saved) return lumerk::err(caused(kSaveActiveFailed, saved.error()));
  } else {
    auto cleared = meta_rows::clear_active_user_id(connection);
    if (!cleared) return lumerk::err(caused(kClearActiveFailed, cleared.error()));
  }
  return {};
}

lumerk::Result<bool, std::string> read_sign_out_flag(MessengerServiceState& state) {
  auto connection = open_local_database(state.database_path);
  if (!connection) return lumerk::err(std::move(connection.error()));
  auto value = meta_rows::signed_out(**connection);
  if (value) return *value == "1";
  if (value.error().is_no_rows()) return false;
  return lumerk::err(caused(kReadSignOutFailed, value.error()));
}

AccountsStep save_sign_out_flag(MessengerServiceState& state, bool signed_out) {
  auto connection = open_local_database(state.database_path);
  if (!connection) return lumerk::err(std::move(connection.error()));
  return save_sign_out_flag(**connection, signed_out);
}

AccountsStep save_sign_out_flag(Connection& connection, bool signed_out) {
  auto saved = meta_rows::save_signed_out(connection, std::string(signed_out ? "1" : "0"));
  if (!saved) return lumerk::err(caused(kSaveSignOutFailed, saved.error()));
  return {};
}

SessionResult sign_up_local_identity(MessengerServiceState& state, std::string_view display_name) {
  auto name = checked_display_name(display_name);
  if (!name) return lumerk::err(std::move(name.error()));
  cancel_pairing(state);

  auto existing = find_local_identity(state, *name);
  if (!existing) return lumerk::err(std::move(existing.error()));
  if (*existing) return lumerk::err("A local identity named '" + *name + "' already exists. Use Sign In instead.");

  int64_t user_id = 0;
  for (;;) {
    user_id = new_id53();
    auto taken = read_local_identity(state, user_id);
    if (!taken) return lumerk::err(std::move(taken.error()));
    if (!*taken) break;
  }

  {
    const crypto::SecretKey secret = random_secret();
    auto written = write_identity_key(state, user_id, secret.bytes);
    if (!written) return lumerk::err(std::move(written.error()));
  }
  if (auto storage_key = local_storage_key(state, user_id); !storage_key)
    return lumerk::err(std::move(storage_key.error()));

  {
    auto connection = open_local_database(state.database_path);
    if (!connection) return lumerk::err(std::move(connection.error()));
    const std::string now = now_rfc3339();
    auto inserted = identity_rows::insert(**connection, user_id, *name, now);
    if (!inserted) return lumerk::err(caused(kCreateFailed, inserted.error()));
  }

  if (auto saved = save_active_identity(state, user_id); !saved) return lumerk::err(std::move(saved.error()));
  if (auto cleared = save_sign_out_flag(state, false); !cleared) return lumerk::err(std::move(cleared.error()));
  if (auto migrated = migrate_contacts(state, user_id); !migrated) return lumerk::err(std::move(migrated.error()));
  return load_identity_key(state, LocalIdentity{*name, "online", "", "{}", user_id});
}

namespace {

// The one-time recovery of an identity whose history exists on a database
// that holds no identity row.
AccountsStep recover_prior_identity(MessengerServiceState& state) {
  auto active = read_active_identity(state);
  if (!active) return lumerk::err(std::move(active.error()));
  if (*active) return {};

  auto oldest = identity_lookup(state.database_path, identity_rows::oldest, kInspectIdentitiesFailed);
  if (!oldest) return lumerk::err(std::move(oldest.error()));
  if (*oldest) return {};

  auto connection = open_local_database(state.database_path);
  if (!connection) return lumerk::err(std::move(connection.error()));
  auto sender = message_rows::last_own_sender(**connection);
  if (!sender) {
    if (sender.error().is_no_rows()) return {};
    return lumerk::err(caused(kInspectPriorFailed, sender.error()));
  }
  auto& [account_user_id, sender_username] = *sender;
  if (!sender_username) return {};

  {
    auto secret = read_identity_key(state, account_user_id);
    if (!secret) return lumerk::err(std::move(secret.error()));
    if (!*secret) return {};
    sodium_memzero((*secret)->data(), (*secret)->size());
  }

  const std::string now = now_rfc3339();
  auto inserted = identity_rows::insert_recovered(**connection, account_user_id, *sender_username, now);
  if (!inserted) return lumerk::err(caused(kMigrateFailed, inserted.error()));
  return migrate_contacts(state, account_user_id);
}

}  // namespace

SessionResult sign_in_local_identity(MessengerServiceState& state, std::string_view display_name) {
  auto name = checked_display_name(display_name);
  if (!name) return lumerk::err(std::move(name.error()));
  cancel_pairing(state);

  auto found = find_local_identity(state, *name);
  if (!found) return lumerk::err(std::move(found.error()));
  if (!*found) {
    if (auto recovered = recover_prior_identity(state); !recovered) return lumerk::err(std::move(recovered.error()));
    found = find_local_identity(state, *name);
    if (!found) return lumerk::err(std::move(found.error()));
    if (!*found) {
      return lumerk::err("No local identity named '" + *name +
                         "' exists on this computer's user account. Use Sign Up to create it.");
    }
  }
  const LocalIdentity identity = std::move(**found);

  if (auto saved = save_active_identity(state, identity.user_id); !saved) return lumerk::err(std::move(saved.error()));
  if (auto cleared = save_sign_out_flag(state, false); !cleared) return lumerk::err(std::move(cleared.error()));
  if (auto migrated = migrate_contacts(state, identity.user_id); !migrated) {
    return lumerk::err(std::move(migrated.error()));
  }
  return load_identity_key(state, identity);
}

AccountsStep sign_out_local_identity(MessengerServiceState& state) {
  if (auto flagged = save_sign_out_flag(state, true); !flagged) return flagged;
  if (auto cleared = save_active_identity(state, std::nullopt); !cleared) return cleared;
  clear_session_state(state);
  return {};
}

// The call and the pool's task are named before the await: GCC 12 frees a
// lambda's captures twice when the lambda is a temporary of the co_await.
lumerk::Awaitable<SessionResult> load_identity_key_task(std::shared_ptr<MessengerServiceState> state,
                                                        LocalIdentity identity) {
  auto call = [state, identity = std::move(identity)] { return load_identity_key(*state, identity); };
  auto op = lumerk::run_blocking("load identity key", std::move(call));
  co_return co_await std::move(op);
}

lumerk::Awaitable<SessionResult> sign_up_local_identity_task(std::shared_ptr<MessengerServiceState> state,
                                                             std::string display_name) {
  auto call = [state, name = std::move(display_name)] { return sign_up_local_identity(*state, name); };
  auto op = lumerk::run_blocking("sign up", std::move(call));
  co_return co_await std::move(op);
}

lumerk::Awaitable<SessionResult> sign_in_local_identity_task(std::shared_ptr<MessengerServiceState> state,
                                                             std::string display_name) {
  auto call = [state, name = std::move(display_name)] { return sign_in_local_identity(*state, name); };
  auto op = lumerk::run_blocking("sign in", std::move(call));
  co_return co_await std::move(op);
}

lumerk::Awaitable<AccountsStep> sign_out_local_identity_task(std::shared_ptr<MessengerServiceState> state) {
  auto call = [state] { return sign_out_local_identity(*state); };
  auto op = lumerk::run_blocking("sign out", std::move(call));
  co_return co_await std::move(op);
}

}  // namespace messenger
