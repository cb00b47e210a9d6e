#include "src/secure_service/contacts/incoming_contact_requests.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumerk_tools/json_writer.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/contacts/buddy_list.h"
#include "src/secure_service/directory/peer_lookup.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/contact_payloads.h"
#include "src/secure_service/formats/received_kinds.h"
#include "src/secure_service/formats/text.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/contact_request_rows.h"
#include "src/secure_service/store/contact_rows.h"
#include "src/secure_service/store/error_texts.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/peer_pointer_rows.h"
#include "src/secure_service/store/row_query.h"
#include "src/secure_service/trust/peer_security.h"
#include "src/secure_service/trust/peer_trust.h"

namespace messenger {
namespace {

using lumerk::err;

constexpr std::string_view kSavePointerFailed = "Could not save contact-request identity pointer: ";
constexpr std::string_view kSaveIncomingFailed = "Could not save incoming contact request: ";
constexpr std::string_view kValidateDeclineFailed = "Could not validate contact decline: ";
constexpr std::string_view kClearDeclinedFailed = "Could not clear declined contact request: ";
constexpr std::string_view kValidateAcceptanceFailed = "Could not validate contact acceptance: ";
constexpr std::string_view kSaveBuddyFailed = "Could not save accepted buddy: ";
constexpr std::string_view kClearAcceptedFailed = "Could not clear accepted contact request: ";
constexpr RowQueryTexts kPendingListTexts{
    "Could not prepare pending contact list: ", "Could not read pending contacts: ",
    "Could not read pending contacts: ", "Could not read pending contact: "};

lumerk::Result<bool, std::string> handle_request(MessengerServiceState& state, const SecureContext& context,
                                                 std::string_view sender_key, const SecureEvent& event) {
  auto payload = read_contact_request_body(event.body);
  if (!payload) return err(std::move(payload.error()));
  auto buddy = read_buddy_state(state, context, event.sender_user_id, sender_key);
  if (!buddy) return err(std::move(buddy.error()));
  auto saved =
      save_incoming_contact_request(state, context, sender_key, event, *payload, *buddy ? "accepted" : "pending");
  if (!saved) return err(std::move(saved.error()));
  return true;
}

// The answered request's pending outgoing row; none when no such row
// exists or its key is not the sender's (both ignored by the caller).
lumerk::Result<bool, std::string> handle_decline(MessengerServiceState& state, const SecureContext& context,
                                                 std::string_view sender_key, const SecureEvent& event) {
  auto payload = read_contact_response_body(event.kind, event.body);
  if (!payload) return err(std::move(payload.error()));
  {
    auto connection = open_local_database(state.database_path);
    if (!connection) return err(std::move(connection.error()));
    auto key = contact_request_rows::pending_outgoing_key(**connection, context.user_id, event.sender_user_id,
                                                          payload->request_id);
    if (!key) {
      if (key.error().is_no_rows()) return true;
      return err(db_errors::with_prefix(kValidateDeclineFailed, key.error()));
    }
    if (*key != sender_key) return true;
  }
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  auto cleared = contact_request_rows::delete_outgoing(**connection, context.user_id, event.sender_user_id);
  if (!cleared) return err(db_errors::with_prefix(kClearDeclinedFailed, cleared.error()));
  return true;
}

lumerk::Result<bool, std::string> handle_acceptance(MessengerServiceState& state, const SecureContext& context,
                                                    std::string_view sender_key, const SecureEvent& event) {
  auto payload = read_contact_response_body(event.kind, event.body);
  if (!payload) return err(std::move(payload.error()));
  const int64_t account = context.user_id;
  const int64_t peer = event.sender_user_id;
  std::string username;
  {
    auto connection = open_local_database(state.database_path);
    if (!connection) return err(std::move(connection.error()));
    auto row = contact_request_rows::pending_outgoing_name_key(**connection, account, peer, payload->request_id);
    if (!row) {
      if (row.error().is_no_rows()) return true;
      return err(db_errors::with_prefix(kValidateAcceptanceFailed, row.error()));
    }
    if (row->second != sender_key) return err(std::string(kIncomingAcceptanceWrongKey));
    username = std::move(row->first);
  }
  // The name is the one of the invite the request was made from, not the
  // one the acceptance carries.
  auto pinned = pin_peer_key(state, peer, username, sender_key);
  if (!pinned) return err(std::move(pinned.error()));
  const std::string now = now_rfc3339();
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  auto saved = contact_rows::upsert_accepted(**connection, account, peer, username, std::string(sender_key), now);
  if (!saved) return err(db_errors::with_prefix(kSaveBuddyFailed, saved.error()));
  (void)contact_rows::forget_blocked_identity(**connection, account, peer);
  auto cleared = contact_request_rows::clear_peer(**connection, account, peer);
  if (!cleared) return err(db_errors::with_prefix(kClearAcceptedFailed, cleared.error()));
  return true;
}

// At most this many fingerprints are kept in the state; past it they start
// again from none.
constexpr std::size_t kMaxKeptFingerprints = 4096;

// Writes the fingerprint of the stored key `key_text` as a JSON string,
// from the state's kept fingerprints when the key was listed before. A key
// that does not read is not kept (it fails every list it is in).
lumerk::Result<void, std::string> write_fingerprint(MessengerServiceState& state, std::string_view key_text,
                                                    lumerk::JsonWriter& w) {
  using Kept = std::map<std::string, std::string, std::less<>>;
  const bool was_kept = state.key_fingerprints.with([&](Kept& kept) {
    auto found = kept.find(key_text);
    if (found == kept.end()) return false;
    w.string_value(found->second);
    return true;
  });
  if (was_kept) return {};
  auto key = parse_secure_public_key(key_text);
  if (!key) return err(std::move(key.error()));
  crypto::Key bytes{};
  std::copy_n(key->begin(), std::min(key->size(), bytes.size()), bytes.begin());
  std::string fingerprint = format_key_fingerprint(bytes);
  w.string_value(fingerprint);
  state.key_fingerprints.with([&](Kept& kept) {
    if (kept.size() >= kMaxKeptFingerprints) kept.clear();
    kept.emplace(std::string(key_text), std::move(fingerprint));
  });
  return {};
}

// One stored row of the pending list as the page's entry, its members in
// ascending key order (as nlohmann-json writes an object); the first key
// that does not read is kept in `bad_key` and ends the writing (the text
// is then not used). The column readers pass UTF-8 texts only, which the
// writer writes as they are but for their escapes.
DbResult<void> write_pending_entry(MessengerServiceState& state, CachedStatement& s, lumerk::JsonWriter& w,
                                   std::optional<std::string>& bad_key) {
  if (bad_key) return {};
  auto id = read_integer(s, 0);
  if (!id) return err(std::move(id.error()));
  auto direction = read_text_view(s, 1);
  if (!direction) return err(std::move(direction.error()));
  auto username = read_text_view(s, 2);
  if (!username) return err(std::move(username.error()));
  auto key = read_text_view(s, 3);
  if (!key) return err(std::move(key.error()));
  auto sent_at = read_optional_text(s, 4);
  if (!sent_at) return err(std::move(sent_at.error()));
  auto last_error = read_optional_text(s, 5);
  if (!last_error) return err(std::move(last_error.error()));
  auto error_kind = read_text_view(s, 6);
  if (!error_kind) return err(std::move(error_kind.error()));
  w.begin_object();
  w.key("direction");
  w.string_value(*direction);
  w.key("fingerprint");
  if (auto fingerprint = write_fingerprint(state, *key, w); !fingerprint) {
    bad_key = std::move(fingerprint.error());
    return {};
  }
  w.key("id");
  w.i64_value(*id);
  w.key("lastError");
  // The row keeps the attempt's whole text and its kind; the person is
  // shown the plain sentence for a failed lookup of the peer's devices.
  if (*last_error)
    w.string_value(
        lookup_failure_sentence(RouteFailure(std::move(**last_error), lookup_kind_from_stored(*error_kind), false)));
  else
    w.null_value();
  w.key("sent");
  w.bool_value(sent_at->has_value());
  w.key("username");
  w.string_value(*username);
  w.end_object();
  return {};
}

}  // namespace

lumerk::Result<bool, std::string> handle_contact_control(MessengerServiceState& state, const SecureContext& context,
                                                         std::string_view sender_public_key, const SecureEvent& event) {
  const ReceivedKind* row = find_received_kind(event.kind);
  if (event.conversation_type != kConversationDm || !row || row->contact == ContactStep::None) return false;
  if (event.target_id != context.user_id) return err(std::string(kContactControlMisaddressed));
  // Dropped without a trace and without an answer to the sender.
  if (is_contact_blocked(state, context, event.sender_user_id, sender_public_key)) return true;
  switch (row->contact) {
    case ContactStep::None: break;
    case ContactStep::Request: return handle_request(state, context, sender_public_key, event);
    case ContactStep::Accept: return handle_acceptance(state, context, sender_public_key, event);
    case ContactStep::Decline: return handle_decline(state, context, sender_public_key, event);
  }
  return false;
}

lumerk::Result<void, std::string> save_incoming_contact_request(
    MessengerServiceState& state, const SecureContext& context, std::string_view sender_public_key,
    const SecureEvent& event, const ContactRequestPayload& payload, std::string_view status) {
  if (auto checked = check_contact_request_payload(payload); !checked) return err(std::move(checked.error()));
  if (auto key = parse_secure_public_key(sender_public_key); !key) return err(std::move(key.error()));
  auto pinned = lookup_pinned_peer(state, event.sender_user_id);
  if (!pinned) return err(std::move(pinned.error()));
  if (*pinned && (*pinned)->public_key != sender_public_key) return err(std::string(kIncomingRequestPinConflict));

  const std::string now = now_rfc3339();
  const std::string record_key(trim_white_space(payload.identity_record_key));
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  const int64_t account = context.user_id;
  const int64_t peer = event.sender_user_id;
  auto pointed = peer_pointer_rows::upsert_identity_record(**connection, account, peer, record_key, now);
  if (!pointed) return err(db_errors::with_prefix(kSavePointerFailed, pointed.error()));
  // The request and the bound's trims in one transaction (the pointer
  // stays saved on its own): requests saved at the same time by other
  // dispatches would otherwise move the bound between the trim of the
  // pointers and the trim of the requests, and the pointers of the
  // requests trimmed in between would stay for good.
  auto transaction = begin_deferred_transaction(**connection);
  if (!transaction) return err(db_errors::with_prefix(kSaveIncomingFailed, transaction.error()));
  auto saved = contact_request_rows::save_incoming(
      **connection, account, peer,
      contact_request_rows::NewRequest{payload.request_id, std::string(trim_white_space(event.sender_username)),
                                       std::string(sender_public_key), record_key},
      std::string(status), now);
  if (!saved) return err(db_errors::with_prefix(kSaveIncomingFailed, saved.error()));
  // The bound is kept as best effort: the request itself is saved. Past
  // it, the oldest pending incoming requests go, with the identity
  // pointers of those requesters that are no buddies: a flood of requests
  // from fresh identities keeps the list and the file small.
  auto over = contact_request_rows::count_incoming_past(**connection, account, kMaxPendingIncomingRequests);
  if (over && *over > 0) {
    (void)peer_pointer_rows::trim_requester_records(**connection, account, kMaxPendingIncomingRequests);
    (void)contact_request_rows::trim_incoming_past(**connection, account, kMaxPendingIncomingRequests);
  }
  auto committed = commit_transaction(std::move(*transaction));
  if (!committed) return err(db_errors::with_prefix(kSaveIncomingFailed, committed.error()));
  return {};
}

lumerk::Result<std::string, std::string> pending_contact_list(MessengerServiceState& state) {
  auto context = active_secure_context(state);
  if (!context) return err(std::move(context.error()));
  lumerk::JsonWriter w(1024);
  w.begin_object();
  w.key("ok");
  w.bool_value(true);
  w.key("users");
  w.begin_array();
  std::optional<std::string> bad_key;
  {
    auto connection = open_local_database(state.database_path);
    if (!connection) return err(std::move(connection.error()));
    auto read = contact_request_rows::for_each_pending(
        **connection, context->user_id, kPendingListTexts,
        [&](CachedStatement& s) { return write_pending_entry(state, s, w, bad_key); });
    if (!read) return err(std::move(read.error()));
  }
  if (bad_key) return err(std::move(*bad_key));
  w.end_array();
  w.end_object();
  return std::move(w).text();
}

}  // namespace messenger
