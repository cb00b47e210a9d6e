// Local identities and the session they open: the identity key, the local
// message storage key and this installation's device id in the credential
// vault; look-ups of identities by name and id; the active identity and the
// sign-out flag in local_meta; sign-up, sign-in (with the one-time recovery
// of an identity whose history exists without a row) and sign-out.
//
// Every operation opens and closes its own database connection (or uses
// the one its caller gives it) and calls the vault, both of which block:
// callers on the runtime run these functions on the blocking pool. Nothing
// here runs inside a transaction.
//
// Lock order: the cells of the messenger service state are taken one at a
// time and never across a database or vault call; the context slot only for
// the replacement of the context, the pairing cells status first, then the
// pending pairing.
//
// Secrets (the identity key, the storage key) never appear in a returned text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/result.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/accounts/vault/credential_vault.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/statements.h"

namespace messenger {

inline constexpr std::string_view kMissingIdentityKey =
    "This local Messenger identity is missing its protected private key. Refusing to generate a replacement "
    "identity automatically.";
inline constexpr std::string_view kIdentityKeyLength = "Secure identity key must be exactly 32 bytes.";
inline constexpr std::string_view kStorageKeyLength = "Local message storage key must be exactly 32 bytes.";
inline constexpr std::string_view kDisplayNameLength = "Display name must be between 1 and 48 characters.";
// The active identity has no row.
inline constexpr std::string_view kProfileMissing = "Active local identity profile is missing.";

using IdentityLookup = lumerk::Result<std::optional<LocalIdentity>, std::string>;
using AccountsStep = lumerk::Result<void, std::string>;
using SessionResult = lumerk::Result<SecureStatus, std::string>;

// The identity's storage key, made and stored on first use.
lumerk::Result<crypto::SecretKey, std::string> local_storage_key(const MessengerServiceState& state, int64_t user_id);

// Gathers the identity's keys, the device id and the record credentials,
// installs the new session context and returns the status of the session.
// A failure leaves the earlier context in place; an absent identity key is
// refused, never made.
SessionResult load_identity_key(MessengerServiceState& state, const LocalIdentity& identity);

// The identity-directory credentials a restore holds, each as a read of
// the vault would give it: those it has just stored, or those it found
// in the vault and left there.
struct RestoredDirectoryCredentials {
  VaultTextRead record_key;
  VaultTextRead owner_keypair;
};

// load_identity_key for an identity whose two keys the caller has just
// stored in the vault and whose identity-directory credentials it holds:
// those are taken as given rather than read (a failed read of one fails
// here, as load_identity_key's read of it would); the device id and the
// other credentials are read as load_identity_key reads them.
SessionResult install_restored_identity(MessengerServiceState& state, const LocalIdentity& identity,
                                        const crypto::SecretKey& identity_key, const crypto::SecretKey& storage_key,
                                        const RestoredDirectoryCredentials& directory);

// By display name (trimmed here), ignoring the case of A to Z.
IdentityLookup find_local_identity(MessengerServiceState& state, std::string_view display_name);
IdentityLookup read_local_identity(MessengerServiceState& state, int64_t user_id);
// The two look-ups on a connection the caller holds, for steps that run one
// after the other on the same connection.
IdentityLookup find_local_identity(Connection& connection, std::string_view display_name);
IdentityLookup read_local_identity(Connection& connection, int64_t user_id);
// The identity named by "active_user_id"; an unreadable id or a missing row
// reads as none. A found identity's prior contacts are migrated first.
IdentityLookup read_active_identity(MessengerServiceState& state);
// Writes "active_user_id", or removes it without an id.
AccountsStep save_active_identity(MessengerServiceState& state, std::optional<int64_t> user_id);
// Set only when "signed_out" is exactly "1".
lumerk::Result<bool, std::string> read_sign_out_flag(MessengerServiceState& state);
AccountsStep save_sign_out_flag(MessengerServiceState& state, bool signed_out);
// The two writes on a connection the caller holds; each is still its own
// transaction.
AccountsStep save_active_identity(Connection& connection, std::optional<int64_t> user_id);
AccountsStep save_sign_out_flag(Connection& connection, bool signed_out);

// "active_user_id" as a signed 64-bit decimal: an optional sign, then ASCII
// digits only, no overflow; anything else is none.
std::optional<int64_t> parse_active_user_id(std::string_view text);

SessionResult sign_up_local_identity(MessengerServiceState& state, std::string_view display_name);
SessionResult sign_in_local_identity(MessengerServiceState& state, std::string_view display_name);
// The closing steps of sign-out: the flag, the active id, the session cells.
AccountsStep sign_out_local_identity(MessengerServiceState& state);

// The operations as tasks of the runtime: each runs whole on the blocking
// pool, which the database and the vault require; the state stays alive
// until the task ends.
lumerk::Awaitable<SessionResult> load_identity_key_task(std::shared_ptr<MessengerServiceState> state,
                                                        LocalIdentity identity);
lumerk::Awaitable<SessionResult> sign_up_local_identity_task(std::shared_ptr<MessengerServiceState> state,
                                                             std::string display_name);
lumerk::Awaitable<SessionResult> sign_in_local_identity_task(std::shared_ptr<MessengerServiceState> state,
                                                             std::string display_name);
lumerk::Awaitable<AccountsStep> sign_out_local_identity_task(std::shared_ptr<MessengerServiceState> state);

}  // namespace messenger
