#include "src/secure_service/backup/collect_backup_rows.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "src/secure_service/accounts/identities/identities.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/accounts/vault/vault_entries.h"
#include "src/secure_service/backup/export_identity_backup.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/backup_rows.h"
#include "src/secure_service/store/statements.h"

namespace messenger {
namespace {

using lumerk::err;
using Collected = lumerk::Result<PortableIdentityState, std::string>;

// One list of the state: its name and the texts of its read's failures
// (preparing, starting the query, stepping or reading a row).
struct ListTexts {
  std::string_view name;
  RowQueryTexts texts;
};

std::string with_cause(std::string_view text, const DbError& cause) {
  return fmt::format("{}{}", text, cause.to_string());
}

// Runs one list's statement with the user id and appends a record per row.
template <class Row>
lumerk::Result<void, std::string> read_list(Connection& connection, const ListTexts& texts, int64_t user_id,
                                            std::vector<Row>& out, const CollectionHooks& hooks) {
  Row record;
  auto read = backup_rows::read<Row>(connection, user_id, texts.texts, record, [&](Row& r) {
    out.push_back(std::move(r));
    r = Row{};
  });
  if (!read) return read;
  if (hooks.after_list) hooks.after_list(texts.name);
  return {};
}

constexpr ListTexts kContacts{
    "contacts",
    {"Could not prepare identity contact backup: ", "Could not read identity contacts for backup: ",
     "Could not read identity contact backup row: ", "Could not read identity contact backup row: "}};
constexpr ListTexts kContactRequests{
    "contactRequests",
    {"Could not prepare pending contact backup: ", "Could not read pending contacts for backup: ",
     "Could not read pending contact backup row: ", "Could not read pending contact backup row: "}};
constexpr ListTexts kBlockedIdentities{
    "blockedIdentities",
    {"Could not prepare blocked identity backup: ", "Could not read blocked identities for backup: ",
     "Could not read blocked identity backup row: ", "Could not read blocked identity backup row: "}};
constexpr ListTexts kPeers{"peers",
                           {"Could not prepare peer trust backup: ", "Could not read peer trust backup: ",
                            "Could not read peer trust backup row: ", "Could not read peer trust backup row: "}};
constexpr ListTexts kPeerRendezvous{
    "peerRendezvous",
    {"Could not prepare peer rendezvous backup: ", "Could not read peer rendezvous backup: ",
     "Could not read peer rendezvous backup row: ", "Could not read peer rendezvous backup row: "}};
constexpr ListTexts kPeerIdentityRecords{
    "peerIdentityRecords",
    {"Could not prepare peer identity-directory backup: ", "Could not read peer identity-directory backup: ",
     "Could not read peer identity-directory backup row: ", "Could not read peer identity-directory backup row: "}};
constexpr ListTexts kGroups{"groups",
                            {"Could not prepare group backup: ", "Could not read group backup: ",
                             "Could not read group backup row: ", "Could not read group backup row: "}};
constexpr ListTexts kGroupMembers{
    "groupMembers",
    {"Could not prepare group member backup: ", "Could not read group member backup: ",
     "Could not read group member backup row: ", "Could not read group member backup row: "}};
constexpr ListTexts kMessages{
    "messages",
    {"Could not prepare encrypted history backup: ", "Could not read encrypted history backup: ",
     "Could not read encrypted history backup row: ", "Could not read encrypted history backup row: "}};
constexpr ListTexts kReceipts{
    "receipts",
    {"Could not prepare delivery state backup: ", "Could not read delivery state backup: ",
     "Could not read delivery state backup row: ", "Could not read delivery state backup row: "}};

// The first eight lists and, with the history, the last two, read on a
// connection inside its read transaction.
lumerk::Result<void, std::string> read_tables(Connection& c, int64_t user_id, bool include_history,
                                              PortableIdentityState& out, const CollectionHooks& hooks) {
  lumerk::Result<void, std::string> read;
  if (read = read_list(c, kContacts, user_id, out.contacts, hooks); !read) return read;
  if (read = read_list(c, kContactRequests, user_id, out.contact_requests, hooks); !read) return read;
  if (read = read_list(c, kBlockedIdentities, user_id, out.blocked_identities, hooks); !read) return read;
  if (read = read_list(c, kPeers, user_id, out.peers, hooks); !read) return read;
  if (read = read_list(c, kPeerRendezvous, user_id, out.peer_rendezvous, hooks); !read) return read;
  if (read = read_list(c, kPeerIdentityRecords, user_id, out.peer_identity_records, hooks); !read) return read;
  if (read = read_list(c, kGroups, user_id, out.groups, hooks); !read) return read;
  if (read = read_list(c, kGroupMembers, user_id, out.group_members, hooks); !read) return read;
  if (include_history) {
    if (read = read_list(c, kMessages, user_id, out.messages, hooks); !read) return read;
    if (read = read_list(c, kReceipts, user_id, out.receipts, hooks); !read) return read;
  }
  return {};
}

// The ten lists, in one read transaction: every list from one snapshot.
lumerk::Result<void, std::string> read_tables(MessengerServiceState& state, int64_t user_id, bool include_history,
                                              PortableIdentityState& out, const CollectionHooks& hooks) {
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  Connection& c = **connection;
  auto snapshot = begin_deferred_transaction(c);
  if (!snapshot) return err(with_cause(kBackupSnapshotFailed, snapshot.error()));
  // Nothing is written: the read transaction ends with a rollback.
  return read_tables(c, user_id, include_history, out, hooks);
}

// The credentials of the groups the identity owns, in list order; a group
// with only one of its two entries fails the whole collection.
lumerk::Result<void, std::string> read_group_credentials(const MessengerServiceState& state, int64_t user_id,
                                                         PortableIdentityState& out) {
  for (const PortableGroup& group : out.groups) {
    if (group.owner_user_id != user_id || group.role != "owner") continue;
    auto record_key = read_group_record_key(state, user_id, group.group_id);
    if (!record_key) return err(std::move(record_key.error()));
    auto owner_keypair = read_group_owner_key(state, user_id, group.group_id);
    if (!owner_keypair) return err(std::move(owner_keypair.error()));
    if (record_key->has_value() != owner_keypair->has_value()) {
      return err(fmt::format(
          "Group {} has incomplete protected owner credentials; refusing to create an incomplete identity backup.",
          group.name));
    }
    if (record_key->has_value()) {
      out.group_credentials.push_back(
          PortableGroupCredential{group.group_id, std::move(**record_key), std::move(**owner_keypair)});
    }
  }
  return {};
}

// The identity's own part: its profile and its key material from the
// session context.
Collected collect_identity(MessengerServiceState& state, bool include_storage_key) {
  auto context = active_secure_context(state);
  if (!context) return err(std::move(context.error()));
  if (!context->identity_keypair) {
    return err(context->key_unavailable_reason.value_or(std::string(kIdentityUnavailable)));
  }
  const int64_t user_id = context->user_id;

  auto profile = read_local_identity(state, user_id);
  if (!profile) return err(std::move(profile.error()));
  if (!profile->has_value()) return err(std::string(kProfileMissing));

  PortableIdentityState out;
  if (include_storage_key) out.storage_key = encode_base64(context->storage_key.bytes);
  const IdentityKeyPair& keypair = *context->identity_keypair;
  out.fingerprint = format_key_fingerprint(keypair.public_key);
  out.identity_secret = encode_base64(keypair.secret_key.bytes);
  out.v = kPortableIdentityStateVersion;
  out.user_id = user_id;
  out.username = std::move((*profile)->username);
  out.status = std::move((*profile)->status);
  out.away_message = std::move((*profile)->away_message);
  out.settings_json = std::move((*profile)->settings_json);
  return out;
}

// The identity's identity-directory credentials from the credential vault.
lumerk::Result<void, std::string> read_directory_credentials(const MessengerServiceState& state, int64_t user_id,
                                                             PortableIdentityState& out) {
  auto directory_key = read_identity_record_key(state, user_id);
  if (!directory_key) return err(std::move(directory_key.error()));
  auto directory_owner = read_identity_owner_key(state, user_id);
  if (!directory_owner) return err(std::move(directory_owner.error()));
  out.identity_directory_record_key = std::move(*directory_key);
  out.identity_directory_owner_keypair = std::move(*directory_owner);
  return {};
}

// The room to set aside for the state's text: about the size of the
// history file and its log, whose bodies the text carries in Base64.
std::size_t expected_state_size(const MessengerServiceState& state) {
  std::error_code ignored;
  std::size_t bytes = 0;
  for (const std::string& path : {state.database_path, state.database_path + "-wal"}) {
    const auto size = std::filesystem::file_size(path, ignored);
    if (!ignored) bytes += static_cast<std::size_t>(size);
  }
  constexpr std::size_t kAtMost = 16 * 1024 * 1024;
  return std::clamp<std::size_t>(bytes / 2 * 3, 4096, kAtMost);
}

}  // namespace

std::span<const std::string_view> backup_list_statements() { return backup_rows::read_statements(); }

Collected collect_backup_rows(MessengerServiceState& state, bool include_history, bool include_storage_key,
                              const CollectionHooks& hooks) {
  auto identity = collect_identity(state, include_storage_key);
  if (!identity) return identity;
  PortableIdentityState& out = *identity;
  if (auto read = read_tables(state, out.user_id, include_history, out, hooks); !read) {
    return err(std::move(read.error()));
  }
  if (auto groups = read_group_credentials(state, out.user_id, out); !groups) return err(std::move(groups.error()));
  if (auto directory = read_directory_credentials(state, out.user_id, out); !directory) {
    return err(std::move(directory.error()));
  }
  return identity;
}

lumerk::Result<BackupStateText, std::string> write_backup_state(MessengerServiceState& state,
                                                                const CollectionHooks& hooks) {
  auto identity = collect_identity(state, true);
  if (!identity) return err(std::move(identity.error()));
  PortableIdentityState& p = *identity;
  const int64_t user_id = p.user_id;
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  Connection& c = **connection;
  auto snapshot = begin_deferred_transaction(c);
  if (!snapshot) return err(with_cause(kBackupSnapshotFailed, snapshot.error()));
  if (auto read = read_tables(c, user_id, false, p, hooks); !read) return err(std::move(read.error()));
  if (auto groups = read_group_credentials(state, user_id, p); !groups) return err(std::move(groups.error()));
  if (auto directory = read_directory_credentials(state, user_id, p); !directory) {
    return err(std::move(directory.error()));
  }

  // The history's lists are read as they are written, in the snapshot.
  lumerk::JsonWriter w(expected_state_size(state));
  lumerk::Result<void, std::string> streamed;
  // The history's two lists: each row written as it is read, into one
  // record whose texts keep their room from row to row.
  auto stream_list = [&]<class Row>(const ListTexts& texts, Row record) {
    w.begin_array();
    if (streamed) {
      streamed = backup_rows::read<Row>(c, user_id, texts.texts, record,
                                        [&](const Row& r) { codec::write_member_value(w, r); });
      if (streamed && hooks.after_list) hooks.after_list(texts.name);
    }
    w.end_array();
  };
  codec::write_record_streamed(w, p, [&](const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    if constexpr (std::is_same_v<F, std::vector<PortableMessage>>) {
      stream_list(kMessages, PortableMessage{});
      return true;
    } else if constexpr (std::is_same_v<F, std::vector<PortableReceipt>>) {
      stream_list(kReceipts, PortableReceipt{});
      return true;
    } else {
      return false;
    }
  });
  const std::optional<std::string> fault = w.error();
  std::string text = std::move(w).text();
  if (!streamed || fault) {
    // The text holds the identity's private and storage keys.
    sodium_memzero(text.data(), text.size());
    if (!streamed) return err(std::move(streamed.error()));
    return err(std::string(kBackupEncodeStateFailed) + *fault);
  }
  return BackupStateText{std::move(text), std::move(p.fingerprint), std::move(p.username)};
}

}  // namespace messenger
