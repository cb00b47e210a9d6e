#include "src/secure_service/contacts/incoming_contact_requests.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "src/secure_service/accounts/database/error_texts.h"
#include "src/secure_service/accounts/database/history_database.h"
#include "src/secure_service/accounts/database/queries.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/contacts/buddy_list.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/contact_payloads.h"
#include "src/secure_service/formats/text.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/messaging/peer_security.h"
#include "src/secure_service/messaging/peer_trust.h"
#include "src/secure_service/accounts/database/row_query.h"

namespace messenger {
namespace {

using lumerk::err;
using nlohmann::json;

constexpr std::string_view kSavePointerFailed = "Could not save contact-request identity pointer: ";
constexpr std::string_view kSaveIncomingFailed = "Could not save incoming contact request: ";
constexpr std::string_view kValidateDeclineFailed = "Could not validate contact decline: ";
constexpr std::string_view kClearDeclinedFailed = "Could not clear declined contact request: ";
constexpr std::string_view kValidateAcceptanceFailed = "Could not validate contact acceptance: ";
constexpr std::string_view kSaveBuddyFailed = "Could not save accepted buddy: ";
constexpr std::string_view kClearAcceptedFailed = "Could not clear accepted contact request: ";
constexpr RowQueryTexts kPendingListTexts{"Could not prepare pending contact list: ", "Could not read pending contacts: ",
                                          "Could not read pending contacts: ", "Could not read pending contact: "};

// A row the user already answered keeps its status and its due time (the
// answer is still to be handed over); the creation time and the last
// hand-over always stay.
constexpr std::string_view kUpsertIncomingRequest =
    "INSERT INTO local_contact_requests(account_user_id,peer_user_id,direction,request_id,username,public_key,"
    "identity_record_key,status,created_at,updated_at,last_sent_at,next_attempt_at,last_error) "
    "VALUES(?,?,'incoming',?,?,?,?,?,?,?,NULL,?,NULL) ON CONFLICT(account_user_id,peer_user_id,direction) DO "
    "UPDATE SET request_id=excluded.request_id,username=excluded.username,public_key=excluded.public_key,"
    "identity_record_key=excluded.identity_record_key,status=CASE WHEN local_contact_requests.status IN "
    "('accepted','declined') THEN local_contact_requests.status ELSE excluded.status END,next_attempt_at=CASE "
    "WHEN local_contact_requests.status IN ('accepted','declined') THEN local_contact_requests.next_attempt_at "
    "ELSE excluded.next_attempt_at END,updated_at=excluded.updated_at,last_error=NULL";
// Past the bound, the oldest pending incoming requests go, with the
// identity pointers of those requesters that are no buddies: a flood of
// requests from fresh identities keeps the list and the file small.
constexpr std::string_view kCountOverflowingRequests =
    "SELECT COUNT(*) FROM (SELECT 1 FROM local_contact_requests WHERE account_user_id=? AND direction='incoming' AND "
    "status='pending' ORDER BY created_at DESC, rowid DESC LIMIT -1 OFFSET ?)";
constexpr std::string_view kTrimRequesterPointers =
    "DELETE FROM secure_peer_identity_records WHERE account_user_id=? AND peer_user_id IN (SELECT peer_user_id "
    "FROM local_contact_requests WHERE account_user_id=? AND direction='incoming' AND status='pending' ORDER BY "
    "created_at DESC, rowid DESC LIMIT -1 OFFSET ?) AND peer_user_id NOT IN (SELECT peer_user_id FROM "
    "local_contacts WHERE account_user_id=?)";
constexpr std::string_view kTrimIncomingRequests =
    "DELETE FROM local_contact_requests WHERE rowid IN (SELECT rowid FROM local_contact_requests WHERE "
    "account_user_id=? AND direction='incoming' AND status='pending' ORDER BY created_at DESC, rowid DESC LIMIT -1 "
    "OFFSET ?)";
constexpr std::string_view kPendingContactList =
    "SELECT peer_user_id,direction,username,public_key,last_sent_at,last_error FROM local_contact_requests WHERE "
    "account_user_id=? AND status='pending' ORDER BY CASE direction WHEN 'incoming' THEN 0 ELSE 1 END, username "
    "COLLATE NOCASE";

bool is_control_kind(std::string_view kind) {
  return kind == event_kind::kContactRequest || kind == event_kind::kContactAccept ||
         kind == event_kind::kContactDecline;
}

lumerk::Result<bool, std::string> handle_request(MessengerServiceState& state, const SecureContext& context,
                                                 std::string_view sender_key, const SecureEvent& event) {
  auto payload = read_contact_request_body(event.body);
  if (!payload) return err(std::move(payload.error()));
  auto buddy = read_buddy_state(state, context, event.sender_user_id, sender_key);
  if (!buddy) return err(std::move(buddy.error()));
  auto saved = save_incoming_contact_request(state, context, sender_key, event, *payload,
                                             *buddy ? "accepted" : "pending");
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
    auto key = queries::pending_outgoing_request_key(**connection, context.user_id, event.sender_user_id,
                                                     payload->request_id);
    if (!key) {
      if (key.error().is_no_rows()) return true;
      return err(db_errors::with_prefix(kValidateDeclineFailed, key.error()));
    }
    if (*key != sender_key) return true;
  }
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  auto cleared = execute_cached(**connection, queries::kDeleteOutgoingRequest, {context.user_id, event.sender_user_id});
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
    auto row = queries::pending_outgoing_request_name_key(**connection, account, peer, payload->request_id);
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
  auto saved = execute_cached(**connection, queries::kUpsertAcceptedBuddy,
                              {account, peer, username, std::string(sender_key), now, now});
  if (!saved) return err(db_errors::with_prefix(kSaveBuddyFailed, saved.error()));
  (void)execute_cached(**connection, queries::kUnblockIdentity, {account, peer});
  auto cleared = execute_cached(**connection, queries::kClearContactRequests, {account, peer});
  if (!cleared) return err(db_errors::with_prefix(kClearAcceptedFailed, cleared.error()));
  return true;
}

// One row of the pending list as stored.
struct PendingRow {
  int64_t peer_user_id = 0;
  std::string direction;
  std::string username;
  std::string public_key;
  bool sent = false;
  std::optional<std::string> last_error;
};

DbResult<PendingRow> read_pending_row(CachedStatement& s) {
  PendingRow row;
  auto id = read_integer(s, 0);
  if (!id) return err(std::move(id.error()));
  row.peer_user_id = *id;
  std::string* const texts[] = {&row.direction, &row.username, &row.public_key};
  for (int column = 1; column <= 3; ++column) {
    auto read = read_text(s, column);
    if (!read) return err(std::move(read.error()));
    *texts[column - 1] = std::move(*read);
  }
  auto sent_at = read_optional_text(s, 4);
  if (!sent_at) return err(std::move(sent_at.error()));
  row.sent = sent_at->has_value();
  auto last_error = read_optional_text(s, 5);
  if (!last_error) return err(std::move(last_error.error()));
  row.last_error = std::move(*last_error);
  return row;
}

}  // namespace

lumerk::Result<bool, std::string> handle_contact_control(MessengerServiceState& state, const SecureContext& context,
                                                         std::string_view sender_public_key,
                                                         const SecureEvent& event) {
  if (event.conversation_type != kConversationDm || !is_control_kind(event.kind)) return false;
  if (event.target_id != context.user_id) return err(std::string(kContactControlMisaddressed));
  // Dropped without a trace and without an answer to the sender.
  if (is_contact_blocked(state, context, event.sender_user_id, sender_public_key)) return true;
  if (event.kind == event_kind::kContactRequest) return handle_request(state, context, sender_public_key, event);
  if (event.kind == event_kind::kContactDecline) return handle_decline(state, context, sender_public_key, event);
  return handle_acceptance(state, context, sender_public_key, event);
}

lumerk::Result<void, std::string> save_incoming_contact_request(MessengerServiceState& state,
                                                                const SecureContext& context,
                                                                std::string_view sender_public_key,
                                                                const SecureEvent& event,
                                                                const ContactRequestPayload& payload,
                                                                std::string_view status) {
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
  auto pointed = execute_cached(**connection, queries::kUpsertPeerIdentityRecord, {account, peer, record_key, now});
  if (!pointed) return err(db_errors::with_prefix(kSavePointerFailed, pointed.error()));
  auto saved = execute_cached(**connection, kUpsertIncomingRequest,
                              {account, peer, payload.request_id, std::string(trim_white_space(event.sender_username)),
                               std::string(sender_public_key), record_key, std::string(status), now, now, now});
  if (!saved) return err(db_errors::with_prefix(kSaveIncomingFailed, saved.error()));
  // The bound is kept as best effort: the request itself is saved.
  auto over = queries::query_integer(**connection, kCountOverflowingRequests, {account, kMaxPendingIncomingRequests});
  if (over && *over > 0) {
    (void)execute_cached(**connection, kTrimRequesterPointers, {account, account, kMaxPendingIncomingRequests, account});
    (void)execute_cached(**connection, kTrimIncomingRequests, {account, kMaxPendingIncomingRequests});
  }
  return {};
}

lumerk::Result<json, std::string> pending_contact_list(MessengerServiceState& state) {
  auto context = active_secure_context(state);
  if (!context) return err(std::move(context.error()));
  std::vector<PendingRow> rows;
  {
    auto connection = open_local_database(state.database_path);
    if (!connection) return err(std::move(connection.error()));
    auto read = for_each_row(**connection, kPendingContactList, {context->user_id}, kPendingListTexts,
                             [&](CachedStatement& s) -> DbResult<void> {
                               auto row = read_pending_row(s);
                               if (!row) return err(std::move(row.error()));
                               rows.push_back(std::move(*row));
                               return {};
                             });
    if (!read) return err(std::move(read.error()));
  }
  json users = json::array();
  for (PendingRow& row : rows) {
    auto key = parse_secure_public_key(row.public_key);
    if (!key) return err(std::move(key.error()));
    crypto::Key bytes{};
    std::copy_n(key->begin(), std::min(key->size(), bytes.size()), bytes.begin());
    json entry = json::object();
    entry["id"] = row.peer_user_id;
    entry["direction"] = std::move(row.direction);
    entry["username"] = std::move(row.username);
    entry["fingerprint"] = format_key_fingerprint(bytes);
    entry["sent"] = row.sent;
    entry["lastError"] = row.last_error ? json(std::move(*row.last_error)) : json(nullptr);
    users.push_back(std::move(entry));
  }
  return json{{"ok", true}, {"users", std::move(users)}};
}

}  // namespace messenger
