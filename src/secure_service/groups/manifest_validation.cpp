#include "src/secure_service/groups/manifest_validation.h"

#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/accounts/vault/vault_entries.h"
#include "src/secure_service/contacts/buddy_list.h"
#include "src/secure_service/directory/peer_lookup.h"
#include "src/secure_service/formats/group_manifest.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/error_texts.h"
#include "src/secure_service/store/group_rows.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/peer_pointer_rows.h"
#include "src/secure_service/trust/peer_security.h"

namespace messenger {
namespace {

using lumerk::err;
namespace fx = manifest_effect;

constexpr std::string_view kInspectGroupFailed = "Could not inspect existing local group: ";
constexpr std::string_view kCacheDirectoryPointerFailed = "Could not cache group member identity-directory pointer: ";
constexpr std::string_view kSaveGroupFailed = "Could not save local group manifest: ";
constexpr std::string_view kResetMembershipFailed = "Could not reset local group membership: ";
constexpr std::string_view kSaveMemberFailed = "Could not save local group member: ";

using Applied = lumerk::Result<void, std::string>;

// The group as stored for the account, if it is.
lumerk::Result<std::optional<StoredGroup>, std::string> read_stored_group(MessengerServiceState& state, int64_t account,
                                                                          int64_t group_id) {
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  auto row = group_rows::owner_and_revision(**connection, account, group_id);
  if (!row) {
    if (row.error().is_no_rows()) return std::optional<StoredGroup>();
    return err(db_errors::with_prefix(kInspectGroupFailed, row.error()));
  }
  return std::optional<StoredGroup>(StoredGroup{row->first, row->second});
}

// Whether the notice's sender is a buddy saved with exactly the key text it
// sent and not blocked; a buddy saved with another key is none.
lumerk::Result<bool, std::string> sender_is_accepted_buddy(MessengerServiceState& state, const SecureContext& context,
                                                           const DeclaredGroupOwner& sender) {
  auto buddy = read_buddy_state(state, context, sender.user_id, sender.public_key);
  if (!buddy && buddy.error() == kBuddyKeyConflict) return false;
  return buddy;
}

// The effects that write group and member rows; they run together in one
// transaction, so that a failure between them cannot leave the group's
// members deactivated.
bool is_row_effect(const ManifestEffect& e) {
  return std::holds_alternative<fx::StoreGroup>(e) || std::holds_alternative<fx::DeactivateMembers>(e) ||
         std::holds_alternative<fx::StoreMember>(e);
}

DbResult<int64_t> write_row(Connection& db, int64_t account, const std::string& now, const fx::StoreGroup& g) {
  return group_rows::upsert_from_manifest(db, account, g, now);
}
DbResult<int64_t> write_row(Connection& db, int64_t account, const std::string& now, const fx::DeactivateMembers& d) {
  return group_rows::deactivate_members(db, account, d.group_id, now);
}
DbResult<int64_t> write_row(Connection& db, int64_t account, const std::string& now, const fx::StoreMember& m) {
  return group_rows::upsert_manifest_member(db, account, m.group_id,
                                            group_rows::MemberRow{m.user_id, m.username, m.public_key}, m.role, now);
}
template <class E>
std::string_view row_failure_prefix() {
  if constexpr (std::is_same_v<E, fx::StoreGroup>)
    return kSaveGroupFailed;
  else if constexpr (std::is_same_v<E, fx::DeactivateMembers>)
    return kResetMembershipFailed;
  else
    return kSaveMemberFailed;
}

Applied write_group_rows(MessengerServiceState& state, int64_t account, const std::string& now,
                         std::span<const ManifestEffect> effects) {
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  Connection& db = **connection;
  auto transaction = begin_deferred_transaction(db);
  if (!transaction) return err(db_errors::with_prefix(kSaveGroupFailed, transaction.error()));
  for (const ManifestEffect& effect : effects) {
    auto written = std::visit(
        [&](const auto& e) -> Applied {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, fx::StoreGroup> || std::is_same_v<E, fx::DeactivateMembers> ||
                        std::is_same_v<E, fx::StoreMember>) {
            auto done = write_row(db, account, now, e);
            if (!done) return err(db_errors::with_prefix(row_failure_prefix<E>(), done.error()));
          }
          return {};
        },
        effect);
    // Leaving the scope rolls the transaction back.
    if (!written) return written;
  }
  auto committed = commit_transaction(std::move(*transaction));
  if (!committed) return err(db_errors::with_prefix(kSaveGroupFailed, committed.error()));
  return {};
}

Applied remember_identity_record(MessengerServiceState& state, int64_t account, const fx::RememberIdentityRecord& r) {
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  auto done = peer_pointer_rows::upsert_identity_record(**connection, account, r.user_id, r.record_key, now_rfc3339());
  if (!done) return err(db_errors::with_prefix(kCacheDirectoryPointerFailed, done.error()));
  return {};
}

Applied cache_member_devices(MessengerServiceState& state, const fx::CachePeerPointers& c) {
  if (c.pointers.empty()) return {};
  std::vector<GroupDevicePointer> devices;
  devices.reserve(c.pointers.size());
  for (const RendezvousPointer& p : c.pointers)
    devices.push_back(GroupDevicePointer{p.device_id, p.device_name, p.record_key});
  return cache_peer_rendezvous_pointer(state, c.user_id, devices);
}

// One effect of the member pass, or the vault entry of the record key.
Applied apply_single_effect(MessengerServiceState& state, int64_t account, const ManifestEffect& effect) {
  return std::visit(
      [&](const auto& e) -> Applied {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, fx::RememberIdentityRecord>) {
          return remember_identity_record(state, account, e);
        } else if constexpr (std::is_same_v<E, fx::PinPeerKey>) {
          auto pinned = pin_peer_key(state, e.user_id, e.username, e.public_key);
          if (!pinned) return err(std::move(pinned.error()));
          return {};
        } else if constexpr (std::is_same_v<E, fx::CachePeerPointers>) {
          return cache_member_devices(state, e);
        } else if constexpr (std::is_same_v<E, fx::StoreGroupRecordKey>) {
          return write_group_record_key(state, account, e.group_id, e.record_key);
        } else {
          return {};
        }
      },
      effect);
}

// The effects in their order, the group and member rows together; the
// first failure ends the run.
Applied apply_effects(MessengerServiceState& state, int64_t account, const std::string& now,
                      std::span<const ManifestEffect> effects) {
  std::size_t i = 0;
  while (i < effects.size()) {
    std::size_t end = i;
    while (end < effects.size() && is_row_effect(effects[end])) ++end;
    Applied done = end > i ? write_group_rows(state, account, now, effects.subspan(i, end - i))
                           : apply_single_effect(state, account, effects[i]);
    if (!done) return done;
    i = end > i ? end : i + 1;
  }
  return {};
}

}  // namespace

lumerk::Result<bool, std::string> validate_group_manifest(MessengerServiceState& state, std::string_view record_key,
                                                          const GroupManifest& manifest,
                                                          const std::optional<DeclaredGroupOwner>& declared_owner) {
  auto context = active_secure_context(state);
  if (!context) return err(std::move(context.error()));
  const int64_t account = context->user_id;

  auto stored = read_stored_group(state, account, manifest.group_id);
  if (!stored) return err(std::move(stored.error()));
  std::optional<DeclaredOwner> declared;
  if (declared_owner) {
    declared = DeclaredOwner{declared_owner->user_id, declared_owner->public_key, false};
    // Only a group not stored yet asks who the sender is.
    if (!*stored) {
      auto buddy = sender_is_accepted_buddy(state, *context, *declared_owner);
      if (!buddy) return err(std::move(buddy.error()));
      declared->accepted_buddy = *buddy;
    }
  }
  ManifestReader reader{account, err(std::string(kIdentityUnavailable))};
  if (context->identity_keypair) reader.public_key = context->identity_keypair->public_key;

  const ManifestCheck check = check_group_manifest(manifest, record_key, declared, *stored, reader);
  if (check.outcome == ManifestOutcome::Ignored) return false;
  // Taken once for the group's rows.
  const std::string now = now_rfc3339();
  auto applied = apply_effects(state, account, now, check.effects);
  if (!applied) return err(std::move(applied.error()));
  if (check.outcome == ManifestOutcome::Refused) return err(check.refusal);
  return true;
}

}  // namespace messenger
