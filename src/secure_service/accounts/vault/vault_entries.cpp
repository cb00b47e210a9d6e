#include "src/secure_service/accounts/vault/vault_entries.h"

namespace messenger {

std::string identity_account(int64_t user_id) { return "user-" + std::to_string(user_id); }

std::string group_account(int64_t user_id, int64_t group_id) {
  return identity_account(user_id) + "-group-" + std::to_string(group_id);
}

std::string device_account(int64_t user_id, std::string_view device_id) {
  std::string account = identity_account(user_id) + "-device-";
  account += device_id;
  return account;
}

VaultKeyRead read_identity_key(const MessengerServiceState& state, int64_t user_id) {
  return vault_read_key_material(state.vault_application, kIdentityKeyService, identity_account(user_id));
}

IdentityVaultRead read_identity_entries(const MessengerServiceState& state, int64_t user_id) {
  const std::string_view keys[] = {kIdentityKeyService};
  const std::string_view texts[] = {kIdentityRecordService, kIdentityOwnerService};
  VaultAccountRead read = vault_read_account(state.vault_application, keys, texts, identity_account(user_id));
  return IdentityVaultRead{std::move(read.keys[0]), std::move(read.texts[0]), std::move(read.texts[1])};
}

VaultWrite write_identity_key(const MessengerServiceState& state, int64_t user_id, std::span<const uint8_t, 32> key) {
  return vault_write_key_material(state.vault_application, kIdentityKeyService, identity_account(user_id), key);
}

VaultWrite write_storage_key(const MessengerServiceState& state, int64_t user_id, std::span<const uint8_t, 32> key) {
  return vault_write_key_material(state.vault_application, kStorageKeyService, identity_account(user_id), key);
}

VaultTextRead read_identity_record_key(const MessengerServiceState& state, int64_t user_id) {
  return vault_read_entry(state.vault_application, kIdentityRecordService, identity_account(user_id));
}

VaultWrite write_identity_record_key(const MessengerServiceState& state, int64_t user_id, std::string_view value) {
  return vault_write_entry(state.vault_application, kIdentityRecordService, identity_account(user_id), value);
}

VaultTextRead read_identity_owner_key(const MessengerServiceState& state, int64_t user_id) {
  return vault_read_entry(state.vault_application, kIdentityOwnerService, identity_account(user_id));
}

VaultWrite write_identity_owner_key(const MessengerServiceState& state, int64_t user_id, std::string_view value) {
  return vault_write_entry(state.vault_application, kIdentityOwnerService, identity_account(user_id), value);
}

VaultTextRead read_rendezvous_record_key(const MessengerServiceState& state, int64_t user_id,
                                         std::string_view device_id) {
  return vault_read_entry(state.vault_application, kRendezvousRecordService, device_account(user_id, device_id));
}

VaultWrite write_rendezvous_record_key(const MessengerServiceState& state, int64_t user_id, std::string_view device_id,
                                       std::string_view value) {
  return vault_write_entry(state.vault_application, kRendezvousRecordService, device_account(user_id, device_id),
                           value);
}

VaultTextRead rendezvous_owner_entry(const MessengerServiceState& state, int64_t user_id, std::string_view device_id) {
  return vault_read_entry(state.vault_application, kRendezvousOwnerService, device_account(user_id, device_id));
}

VaultWrite write_rendezvous_owner_key(const MessengerServiceState& state, int64_t user_id, std::string_view device_id,
                                      std::string_view value) {
  return vault_write_entry(state.vault_application, kRendezvousOwnerService, device_account(user_id, device_id), value);
}

VaultTextRead read_group_record_key(const MessengerServiceState& state, int64_t user_id, int64_t group_id) {
  return vault_read_entry(state.vault_application, kGroupRecordService, group_account(user_id, group_id));
}

VaultWrite write_group_record_key(const MessengerServiceState& state, int64_t user_id, int64_t group_id,
                                  std::string_view value) {
  return vault_write_entry(state.vault_application, kGroupRecordService, group_account(user_id, group_id), value);
}

VaultTextRead read_group_owner_key(const MessengerServiceState& state, int64_t user_id, int64_t group_id) {
  return vault_read_entry(state.vault_application, kGroupOwnerService, group_account(user_id, group_id));
}

VaultWrite write_group_owner_key(const MessengerServiceState& state, int64_t user_id, int64_t group_id,
                                 std::string_view value) {
  return vault_write_entry(state.vault_application, kGroupOwnerService, group_account(user_id, group_id), value);
}

}  // namespace messenger
