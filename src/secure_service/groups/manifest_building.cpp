#include "src/secure_service/groups/manifest_building.h"

#include <utility>
#include <vector>

#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/accounts/vault/vault_entries.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/group_manifest.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/groups/local_groups.h"
#include "src/secure_service/network/peer_lookup.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/error_texts.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/peer_pointer_rows.h"

namespace messenger {
namespace {

using lumerk::err;

constexpr std::string_view kReadPeerDirectoryPointerFailed = "Could not read peer identity-directory pointer: ";

// This device's own entry: the identity's key, its directory record key and
// this device with its rendezvous record key.
lumerk::Result<void, std::string> fill_own_entry(MessengerServiceState& state, const SecureContext& context,
                                                 const crypto::Key& own_key, GroupMemberManifest& entry) {
  entry.encryption_public_key = encode_base64(own_key);
  auto directory = read_identity_record_key(state, context.user_id);
  if (!directory) return err(std::move(directory.error()));
  entry.identity_record_key = directory->value_or(std::string());
  auto rendezvous = read_rendezvous_record_key(state, context.user_id, context.device_id);
  if (!rendezvous) return err(std::move(rendezvous.error()));
  if (!*rendezvous) return err(std::string(kOwnRendezvousUnpublished));
  entry.devices.push_back(GroupDevicePointer{context.device_id, device_name(), std::move(**rendezvous)});
  return {};
}

// Another member's entry: the stored key, the cached directory pointer and
// the cached device pointers.
lumerk::Result<void, std::string> fill_member_entry(MessengerServiceState& state, Connection& db, int64_t account,
                                                    const LocalGroupMember& member, GroupMemberManifest& entry) {
  entry.encryption_public_key = member.public_key;
  auto directory = peer_pointer_rows::identity_record_key(db, account, member.peer_user_id);
  if (directory)
    entry.identity_record_key = std::move(*directory);
  else if (!directory.error().is_no_rows())
    return err(db_errors::with_prefix(kReadPeerDirectoryPointerFailed, directory.error()));
  auto cached = cached_peer_rendezvous(state, member.peer_user_id);
  if (!cached) return err(std::move(cached.error()));
  for (CachedRendezvousPointer& p : *cached)
    entry.devices.push_back(
        GroupDevicePointer{std::move(p.device_id), std::move(p.device_name), std::move(p.record_key)});
  return {};
}

}  // namespace

lumerk::Result<GroupManifest, std::string> build_group_manifest(MessengerServiceState& state, int64_t group_id,
                                                                bool deleted) {
  auto context = active_secure_context(state);
  if (!context) return err(std::move(context.error()));
  if (!context->identity_keypair) return err(std::string(kIdentityUnavailable));
  const crypto::Key own_key = context->identity_keypair->public_key;
  const int64_t account = context->user_id;

  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  Connection& db = **connection;
  auto group = read_group_state(db, account, group_id);
  if (!group) return err(std::move(group.error()));
  if (group->owner_user_id != account || group->role != group_role::kOwner) return err(std::string(kNotGroupOwner));
  auto members = read_group_members(db, account, group_id);
  if (!members) return err(std::move(members.error()));

  GroupManifest manifest;
  for (const LocalGroupMember& member : *members) {
    GroupMemberManifest entry;
    entry.user_id = member.peer_user_id;
    entry.username = member.username;
    entry.role = member.role;
    auto filled = member.peer_user_id == account ? fill_own_entry(state, *context, own_key, entry)
                                                 : fill_member_entry(state, db, account, member, entry);
    if (!filled) return err(std::move(filled.error()));
    manifest.members.push_back(std::move(entry));
  }
  if (manifest.members.empty() || manifest.members.size() > kMaxGroupMembers)
    return err(std::string(kManifestMemberCount));

  manifest.v = 1;
  manifest.group_id = group_id;
  manifest.name = std::move(group->name);
  manifest.owner_user_id = group->owner_user_id;
  manifest.revision = group->revision;
  manifest.deleted = deleted;
  manifest.updated_at = now_rfc3339();
  return manifest;
}

}  // namespace messenger
