// The messenger's entries in the credential vault: their service names,
// their account names and one wrapper per entry that fixes the service,
// builds the account and returns the generic operation's result unchanged,
// under the vault application of the caller's state. Blocking like the
// vault itself; no locks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "src/secure_service/accounts/vault/credential_vault.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

// Key material: the identity's X25519 secret key and its local message
// storage key, per user.
inline constexpr std::string_view kIdentityKeyService = "tarnwick.messenger.e2ee.identity";
inline constexpr std::string_view kStorageKeyService = "tarnwick.messenger.e2ee.storage";
// Text: this installation's device id, under kDeviceIdAccount.
inline constexpr std::string_view kDeviceIdService = "tarnwick.messenger.device";
// Text: the key and the owner key pair of the identity's directory record
// (per user), of this device's rendezvous record (per user and device) and
// of a group's manifest record (per user and group).
inline constexpr std::string_view kIdentityRecordService = "tarnwick.messenger.lumerk.identity-record";
inline constexpr std::string_view kIdentityOwnerService = "tarnwick.messenger.lumerk.identity-owner";
inline constexpr std::string_view kRendezvousRecordService = "tarnwick.messenger.lumerk.rendezvous-record";
inline constexpr std::string_view kRendezvousOwnerService = "tarnwick.messenger.lumerk.rendezvous-owner";
inline constexpr std::string_view kGroupRecordService = "tarnwick.messenger.lumerk.group-record";
inline constexpr std::string_view kGroupOwnerService = "tarnwick.messenger.lumerk.group-owner";

inline constexpr std::string_view kDeviceIdAccount = "device-id";

// "user-7"; ids in decimal, "-" before a negative one.
std::string identity_account(int64_t user_id);
// "user-7-group-12".
std::string group_account(int64_t user_id, int64_t group_id);
// "user-7-device-" and the device id as it is.
std::string device_account(int64_t user_id, std::string_view device_id);

VaultKeyRead read_identity_key(const MessengerServiceState& state, int64_t user_id);
// The identity key and the two identity-directory texts, each as its own
// read gives it, found by one search of the identity's account.
struct IdentityVaultRead {
  VaultKeyRead identity_key;
  VaultTextRead record_key;
  VaultTextRead owner_key;
};
IdentityVaultRead read_identity_entries(const MessengerServiceState& state, int64_t user_id);
VaultWrite write_identity_key(const MessengerServiceState& state, int64_t user_id, std::span<const uint8_t, 32> key);
VaultWrite write_storage_key(const MessengerServiceState& state, int64_t user_id, std::span<const uint8_t, 32> key);

VaultTextRead read_identity_record_key(const MessengerServiceState& state, int64_t user_id);
VaultWrite write_identity_record_key(const MessengerServiceState& state, int64_t user_id, std::string_view value);
VaultTextRead read_identity_owner_key(const MessengerServiceState& state, int64_t user_id);
VaultWrite write_identity_owner_key(const MessengerServiceState& state, int64_t user_id, std::string_view value);

VaultTextRead read_rendezvous_record_key(const MessengerServiceState& state, int64_t user_id,
                                         std::string_view device_id);
VaultWrite write_rendezvous_record_key(const MessengerServiceState& state, int64_t user_id, std::string_view device_id,
                                       std::string_view value);
VaultTextRead rendezvous_owner_entry(const MessengerServiceState& state, int64_t user_id, std::string_view device_id);
VaultWrite write_rendezvous_owner_key(const MessengerServiceState& state, int64_t user_id, std::string_view device_id,
                                      std::string_view value);

VaultTextRead read_group_record_key(const MessengerServiceState& state, int64_t user_id, int64_t group_id);
VaultWrite write_group_record_key(const MessengerServiceState& state, int64_t user_id, int64_t group_id,
                                  std::string_view value);
VaultTextRead read_group_owner_key(const MessengerServiceState& state, int64_t user_id, int64_t group_id);
VaultWrite write_group_owner_key(const MessengerServiceState& state, int64_t user_id, int64_t group_id,
                                 std::string_view value);

}  // namespace messenger
