#include "src/secure_service/contacts/contact_invites.h"

#include <nlohmann/json.hpp>

#include <utility>
#include <variant>
#include <vector>

#include "lumerk_tools/outcome_slot.h"
#include "lumerk_tools/spawn.h"
#include "src/program_log/program_log.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/accounts/vault/vault_entries.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/contact_payloads.h"
#include "src/secure_service/formats/identity_directory.h"
#include "src/secure_service/formats/rendezvous_record.h"
#include "src/secure_service/formats/text.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/error_texts.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/peer_pointer_rows.h"

namespace messenger {
namespace {

using lumerk::err;
using nlohmann::json;
using State = std::shared_ptr<MessengerServiceState>;
using Resolved = lumerk::Result<ResolvedInvite, NetworkError>;

// Record keys this long or longer are never saved.
constexpr std::size_t kMaxPointerBytes = 512;

bool usable_pointer(std::string_view key) { return !trim_white_space(key).empty() && key.size() <= kMaxPointerBytes; }

lumerk::Result<void, std::string> save_identity_pointer(Connection& db, int64_t account, int64_t peer,
                                                        const std::string& record_key, const std::string& now) {
  auto written = peer_pointer_rows::upsert_identity_record(db, account, peer, record_key, now);
  if (!written) return err(db_errors::with_prefix(kSaveIdentityPointerFailed, written.error()));
  return {};
}

lumerk::Result<void, std::string> save_device_pointer(Connection& db, std::string_view failure, int64_t account,
                                                      int64_t peer, const std::string& device_id,
                                                      const std::string& device_name, const std::string& record_key,
                                                      const std::string& now) {
  auto written = peer_pointer_rows::upsert_rendezvous(db, account, peer, {device_id, device_name, record_key}, now);
  if (!written) return err(db_errors::with_prefix(failure, written.error()));
  return {};
}

// The rows a directory leaves: its pointer, then each usable device in
// list order.
lumerk::Result<void, std::string> save_directory_pointers(MessengerServiceState& state, int64_t account,
                                                          const IdentityDirectory& directory, const std::string& code) {
  const std::string now = now_rfc3339();
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  auto saved = save_identity_pointer(**connection, account, directory.user_id, code, now);
  if (!saved) return saved;
  for (const IdentityDirectoryDevice& device : directory.devices) {
    if (trim_white_space(device.device_id).empty() || !usable_pointer(device.record_key)) continue;
    saved = save_device_pointer(**connection, kSaveDevicePointerFailed, account, directory.user_id, device.device_id,
                                device.device_name, device.record_key, now);
    if (!saved) return saved;
  }
  return {};
}

// The rows a rendezvous record leaves: the device under the code, then the
// directory pointer it carries, as received, when usable.
lumerk::Result<void, std::string> save_record_pointers(MessengerServiceState& state, int64_t account,
                                                       const RendezvousRecord& record, const std::string& code) {
  const std::string now = now_rfc3339();
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  auto saved = save_device_pointer(**connection, kSaveRendezvousPointerFailed, account, record.user_id,
                                   record.device_id, record.device_name, code, now);
  if (!saved) return saved;
  if (usable_pointer(record.identity_directory_record_key))
    return save_identity_pointer(**connection, account, record.user_id, record.identity_directory_record_key, now);
  return {};
}

lumerk::Result<void, std::string> save_link_pointer(MessengerServiceState& state, int64_t account,
                                                    const ContactInvite& invite) {
  const std::string now = now_rfc3339();
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  return save_device_pointer(**connection, kSaveRendezvousPointerFailed, account, invite.user_id, invite.device_id,
                             invite.device_name, invite.rendezvous_record_key, now);
}

constexpr std::string_view kInviteKeyUnreadable =
    "this is not a whole Tarnwick contact invite: it should be tkm: followed by the code from the sender's "
    "Security pane, copied whole.";

// A code whose key does not parse: the person who pasted it is told what is
// wrong with what they gave; the parser's own text goes to the error log.
NetworkError invite_read_error(NetworkError error) {
  if (error.step != kRecordKeyInvalidStep) return error;
  write_error_line("[Secure] contact invite code refused: " + error.text);
  error.text = std::string(kRecordKeyInvalidStep) + std::string(kInviteKeyUnreadable);
  return error;
}

// A code's record, read and checked, its pointers saved.
lumerk::Awaitable<Resolved> resolve_code(NetworkService service, State state, int64_t account, std::string code) {
  auto reading = service.read_dht_record_value(code);
  lumerk::Result<DhtRecordValue, NetworkError> value = co_await std::move(reading);
  lumerk::OutcomeSlot<Resolved> outcome;
  lumerk::Result<InviteRecord, std::string> record = err(std::string());
  if (value) record = read_invite_record(value->data, account);
  if (!value) {
    outcome = err(invite_read_error(std::move(value.error())));
  } else if (!record) {
    outcome = err(NetworkError(std::move(record.error())));
  } else {
    ResolvedInvite resolved{record->user_id(), record->username(), encode_base64(record->public_key), code};
    if (const auto* record_value = std::get_if<RendezvousRecord>(&record->record))
      resolved.identity_record_key = record_value->identity_directory_record_key;
    auto saving = lumerk::run_blocking("invite pointers", [state, account, record = std::move(*record), code] {
      if (const auto* directory = std::get_if<IdentityDirectory>(&record.record))
        return save_directory_pointers(*state, account, *directory, code);
      return save_record_pointers(*state, account, std::get<RendezvousRecord>(record.record), code);
    });
    lumerk::Result<void, std::string> saved = co_await std::move(saving);
    if (saved) {
      outcome = std::move(resolved);
    } else {
      outcome = err(NetworkError(std::move(saved.error())));
    }
  }
  co_return std::move(outcome).take();
}

lumerk::Awaitable<Resolved> resolve_link(State state, int64_t account, CheckedContactInvite link) {
  ResolvedInvite resolved{link.invite.user_id, link.invite.username, encode_base64(link.public_key), ""};
  auto saving = lumerk::run_blocking("invite link pointer", [state, account, invite = std::move(link.invite)] {
    return save_link_pointer(*state, account, invite);
  });
  lumerk::Result<void, std::string> saved = co_await std::move(saving);
  lumerk::OutcomeSlot<Resolved> outcome;
  if (saved) {
    outcome = std::move(resolved);
  } else {
    outcome = err(NetworkError(std::move(saved.error())));
  }
  co_return std::move(outcome).take();
}

}  // namespace

lumerk::Result<json, std::string> own_contact_invite(MessengerServiceState& state) {
  auto context = active_secure_context(state);
  if (!context) return err(std::move(context.error()));
  auto keys = identity_unavailable_error(*context);
  if (!keys) return err(std::move(keys.error()));
  auto entry = read_identity_record_key(state, context->user_id);
  if (!entry) return err(std::move(entry.error()));
  if (!*entry) return err(std::string(kOwnDirectoryUnpublished));
  return json{{"ok", true},
              {"invite", std::string(kInviteCodePrefix) + **entry},
              {"fingerprint", format_key_fingerprint(keys->public_key)}};
}

lumerk::Awaitable<Resolved> resolve_contact_invite(NetworkService service, State state, std::string text) {
  lumerk::Result<SecureContext, std::string> context = active_secure_context(*state);
  lumerk::Result<InviteText, std::string> read = err(std::string());
  if (context) read = read_invite_text(text, context->user_id);
  lumerk::OutcomeSlot<Resolved> outcome;
  if (!context) {
    outcome = err(NetworkError(std::move(context.error())));
  } else if (!read) {
    outcome = err(NetworkError(std::move(read.error())));
  } else if (auto* code = std::get_if<std::string>(&*read)) {
    auto resolving = resolve_code(std::move(service), state, context->user_id, std::move(*code));
    Resolved resolved = co_await std::move(resolving);
    outcome = std::move(resolved);
  } else {
    auto resolving = resolve_link(state, context->user_id, std::move(std::get<CheckedContactInvite>(*read)));
    Resolved resolved = co_await std::move(resolving);
    outcome = std::move(resolved);
  }
  co_return std::move(outcome).take();
}

}  // namespace messenger
