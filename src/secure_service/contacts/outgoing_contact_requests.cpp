#include "src/secure_service/contacts/outgoing_contact_requests.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "lumerk_tools/outcome_slot.h"
#include "lumerk_tools/spawn.h"
#include "src/program_log/program_log.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/accounts/vault/vault_entries.h"
#include "src/secure_service/contacts/buddy_list.h"
#include "src/secure_service/delivery/peer_delivery.h"
#include "src/secure_service/directory/peer_lookup.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/contact_payloads.h"
#include "src/secure_service/formats/event_skeleton.h"
#include "src/secure_service/formats/ids.h"
#include "src/secure_service/formats/text.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/contact_request_rows.h"
#include "src/secure_service/store/contact_rows.h"
#include "src/secure_service/store/error_texts.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/trust/peer_trust.h"

namespace messenger {
namespace {

using lumerk::err;
using nlohmann::json;
using State = std::shared_ptr<MessengerServiceState>;

constexpr std::string_view kInspectBuddyFailed = "Could not inspect existing buddy state: ";
constexpr std::string_view kInspectOutgoingFailed = "Could not inspect outgoing contact request: ";
constexpr std::string_view kSaveOutgoingFailed = "Could not save outgoing contact request: ";
constexpr std::string_view kReadOutgoingFailed = "Could not read outgoing contact request: ";
constexpr std::string_view kEncodeRequestFailed = "Could not encode contact request: ";
constexpr std::string_view kReadResponseFailed = "Could not read pending contact response: ";
constexpr std::string_view kEncodeResponseFailed = "Could not encode contact response: ";

// How the rows of one kind record the outcome of a delivery attempt.
struct OutcomeWrites {
  // The control's name in the log's lines.
  std::string_view name;
  DbResult<int64_t> (*on_success)(Connection&, const contact_request_rows::Attempt&);
  std::string_view success_failed;
  DbResult<int64_t> (*on_failure)(Connection&, const contact_request_rows::Attempt&);
  std::string_view failure_failed;
};

// Rows of answers go on success and are matched by the status read.
constexpr OutcomeWrites kRequestOutcome{
    "contact request", contact_request_rows::record_request_sent,
    "Could not update outgoing contact request state: ", contact_request_rows::record_request_failed,
    "Could not update outgoing contact retry state: "};

constexpr OutcomeWrites kResponseOutcome{
    "contact answer", contact_request_rows::record_answer_delivered,
    "Could not clear delivered contact response: ", contact_request_rows::record_answer_failed,
    "Could not update contact-response retry state: "};

crypto::Key key_of(const std::vector<uint8_t>& bytes) {
  crypto::Key key{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), key.size()), key.begin());
  return key;
}

// A control event ready for its delivery attempt, with what the row was
// read by.
struct PreparedControl {
  SecureContext context;
  std::string public_key;  // the row's key text
  std::string status;      // the row's status
  SecureEvent event;
};
// The event, none when there is no row to send, or the local failure that
// leaves the row as it was.
using Preparation = lumerk::Result<std::optional<PreparedControl>, std::string>;

// The signed-in context and the row that `read` reads of the peer, closing
// its connection before it returns; none without such a row.
template <std::size_t N>
lumerk::Result<std::optional<std::pair<SecureContext, std::array<std::string, N>>>, std::string> read_control_row(
    MessengerServiceState& state, int64_t peer_user_id,
    DbResult<std::array<std::string, N>> (*read)(Connection&, int64_t, int64_t), std::string_view read_failed) {
  using Found = std::optional<std::pair<SecureContext, std::array<std::string, N>>>;
  auto context = active_secure_context(state);
  if (!context) return err(std::move(context.error()));
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  auto row = read(**connection, context->user_id, peer_user_id);
  if (!row) {
    if (row.error().is_no_rows()) return Found();
    return err(db_errors::with_prefix(read_failed, row.error()));
  }
  return Found(std::pair(std::move(*context), std::move(*row)));
}

// Steps before the delivery of a request: the row (id, name, key, record
// key), this identity's directory record key, the payload and the event.
Preparation prepare_request(MessengerServiceState& state, int64_t peer_user_id) {
  auto found = read_control_row<4>(state, peer_user_id, contact_request_rows::pending_outgoing, kReadOutgoingFailed);
  if (!found) return err(std::move(found.error()));
  if (!*found) return std::optional<PreparedControl>();
  auto& [context, row] = **found;
  auto record_key = read_identity_record_key(state, context.user_id);
  if (!record_key) return err(std::move(record_key.error()));
  if (!*record_key) return err(std::string(kIdentityDirectoryUnpublished));
  auto body = serialize_contact_request_payload(ContactRequestPayload{1, row[0], std::move(**record_key)});
  if (!body) return err(std::string(kEncodeRequestFailed) + body.error().text);
  SecureEvent event = new_contact_control_event(context, event_kind::kContactRequest, peer_user_id, std::move(*body));
  return std::optional<PreparedControl>(
      PreparedControl{std::move(context), std::move(row[2]), std::string(), std::move(event)});
}

// Steps before the delivery of an answer: the row (id, key, status), the
// payload and the event of the answer's kind.
Preparation prepare_response(MessengerServiceState& state, int64_t peer_user_id) {
  auto found = read_control_row<3>(state, peer_user_id, contact_request_rows::answered_incoming, kReadResponseFailed);
  if (!found) return err(std::move(found.error()));
  if (!*found) return std::optional<PreparedControl>();
  auto& [context, row] = **found;
  auto body = serialize_contact_response_payload(ContactResponsePayload{1, row[0]});
  if (!body) return err(std::string(kEncodeResponseFailed) + body.error().text);
  const std::string_view kind = row[2] == "accepted" ? event_kind::kContactAccept : event_kind::kContactDecline;
  SecureEvent event = new_contact_control_event(context, kind, peer_user_id, std::move(*body));
  return std::optional<PreparedControl>(
      PreparedControl{std::move(context), std::move(row[1]), std::move(row[2]), std::move(event)});
}

// The delivery attempt: the row's key, the peer's routes, the sealed
// envelope, its hand-over to at least one route; the first failing step's
// text otherwise.
lumerk::Awaitable<lumerk::Result<void, RouteFailure>> delivery_attempt(State state, NetworkService service,
                                                                       int64_t peer_user_id, PreparedControl prepared) {
  lumerk::Result<void, RouteFailure> outcome;
  auto key = parse_secure_public_key(prepared.public_key);
  if (!key) {
    outcome = err(RouteFailure(std::move(key.error())));
  } else {
    auto looking = lookup_peer_rendezvous(state, service, peer_user_id, prepared.public_key);
    lumerk::Result<PeerRendezvousRoutes, RouteFailure> found = co_await std::move(looking);
    if (!found) {
      outcome = err(std::move(found.error()));
    } else {
      auto delivering = seal_and_deliver(std::move(prepared.context), key_of(*key), std::move(found->routes),
                                         std::move(prepared.event), service);
      HandOver delivered = co_await std::move(delivering);
      if (!delivered) outcome = err(RouteFailure(std::move(delivered.error().text)));
    }
  }
  co_return outcome;
}

// Stores the attempt's outcome in the row it was made for, then answers
// true, or the outcome's whole failure.
lumerk::Result<bool, RouteFailure> record_outcome(MessengerServiceState& state, const OutcomeWrites& kind,
                                                  int64_t account, int64_t peer_user_id, const std::string& status,
                                                  const lumerk::Result<void, RouteFailure>& outcome) {
  const int64_t seconds = utc_now().seconds;
  const std::string now = format_rfc3339_utc(seconds);
  const std::string next = format_rfc3339_utc(seconds + kContactRetryDelay.count());
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(RouteFailure(std::move(connection.error())));
  contact_request_rows::Attempt attempt{account, peer_user_id, status, now, next, std::string(), std::string()};
  if (outcome) {
    auto done = kind.on_success(**connection, attempt);
    if (!done) return err(RouteFailure(db_errors::with_prefix(kind.success_failed, done.error())));
    return true;
  }
  const RouteFailure& failure = outcome.error();
  attempt.error = std::string(first_scalars(failure.text, kMaxStoredContactErrorChars));
  attempt.error_kind = std::string(stored_lookup_kind(failure.kind));
  // The row's tooltip shows a failed lookup as its plain sentence: its
  // devices' notes are kept in the log.
  if (failure.kind != LookupKind::other)
    write_error_line("[Secure] " + std::string(kind.name) + " delivery failed: " + failure.text);
  auto done = kind.on_failure(**connection, attempt);
  if (!done) return err(RouteFailure(db_errors::with_prefix(kind.failure_failed, done.error())));
  return err(failure);
}

// One send of a control row: its preparation, the delivery attempt and the
// row's new state, each database step on the blocking pool.
lumerk::Awaitable<lumerk::Result<bool, RouteFailure>> send_control(
    State state, NetworkService service, int64_t peer_user_id, Preparation (*prepare)(MessengerServiceState&, int64_t),
    const OutcomeWrites* kind) {
  lumerk::Result<bool, RouteFailure> result = false;
  auto preparing = lumerk::run_blocking("contact control preparation",
                                        [state, peer_user_id, prepare] { return prepare(*state, peer_user_id); });
  Preparation prepared = co_await std::move(preparing);
  if (!prepared) {
    result = err(RouteFailure(std::move(prepared.error())));
  } else if (*prepared) {
    const int64_t account = (*prepared)->context.user_id;
    std::string status = (*prepared)->status;
    auto attempting = delivery_attempt(state, service, peer_user_id, std::move(**prepared));
    lumerk::Result<void, RouteFailure> outcome = co_await std::move(attempting);
    auto recording = lumerk::run_blocking(
        "contact control retry state",
        [state, kind, account, peer_user_id, status = std::move(status), outcome = std::move(outcome)] {
          return record_outcome(*state, *kind, account, peer_user_id, status, outcome);
        });
    result = co_await std::move(recording);
  }
  co_return result;
}

}  // namespace

lumerk::Result<SavedContactRequest, std::string> save_outgoing_contact_request(
    MessengerServiceState& state, const SecureContext& context, int64_t peer_user_id, std::string_view display_name,
    std::string_view public_key, std::string_view identity_record_key) {
  if (peer_user_id < 1 || peer_user_id == context.user_id) return err(std::string(kContactIdentityInvalid));
  const std::string_view name = trim_white_space(display_name);
  if (name.empty() || char_count(display_name) > kMaxContactDisplayNameChars)
    return err(std::string(kContactDisplayNameInvalid));
  auto key = parse_secure_public_key(public_key);
  if (!key) return err(std::move(key.error()));
  const std::string canonical = encode_base64(*key);
  if (is_contact_blocked(state, context, peer_user_id, canonical))
    return err(std::string(name) + std::string(kContactBlockedSuffix));

  SavedContactRequest saved{std::string(), format_key_fingerprint(key_of(*key)), false};
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  auto buddy = contact_rows::key_and_blocked(**connection, context.user_id, peer_user_id);
  if (buddy) {
    if (buddy->first != canonical) return err(std::string(kBuddyKeyAlert));
    if (buddy->second == 0) {
      saved.already_buddy = true;
      return saved;
    }
  } else if (!buddy.error().is_no_rows()) {
    return err(db_errors::with_prefix(kInspectBuddyFailed, buddy.error()));
  }
  auto pinned = lookup_pinned_peer(state, peer_user_id);
  if (!pinned) return err(std::move(pinned.error()));
  if (*pinned && (*pinned)->public_key != canonical) return err(std::string(kPinnedKeyAlert));
  auto earlier = contact_request_rows::outgoing_id_and_key(**connection, context.user_id, peer_user_id);
  if (earlier) {
    if (earlier->second != canonical) return err(std::string(kOutgoingRequestKeyAlert));
    saved.request_id = std::move(earlier->first);
  } else if (earlier.error().is_no_rows()) {
    saved.request_id = new_uuid_v4_text();
  } else {
    return err(db_errors::with_prefix(kInspectOutgoingFailed, earlier.error()));
  }

  const std::string now = now_rfc3339();
  auto written = contact_request_rows::save_outgoing(
      **connection, context.user_id, peer_user_id,
      contact_request_rows::NewRequest{saved.request_id, std::string(name), canonical,
                                       std::string(trim_white_space(identity_record_key))},
      now);
  if (!written) return err(db_errors::with_prefix(kSaveOutgoingFailed, written.error()));
  return saved;
}

lumerk::Awaitable<lumerk::Result<json, std::string>> request_contact(NetworkService service, State state,
                                                                     SecureContext context, int64_t peer_user_id,
                                                                     std::string display_name, std::string public_key,
                                                                     std::string identity_record_key) {
  auto saving = lumerk::run_blocking("outgoing contact request", [state, context = std::move(context), peer_user_id,
                                                                  display_name, public_key = std::move(public_key),
                                                                  identity_record_key =
                                                                      std::move(identity_record_key)] {
    return save_outgoing_contact_request(*state, context, peer_user_id, display_name, public_key, identity_record_key);
  });
  lumerk::Result<SavedContactRequest, std::string> saved = co_await std::move(saving);
  lumerk::OutcomeSlot<lumerk::Result<json, std::string>> result;
  if (!saved) {
    result = err(std::move(saved.error()));
  } else {
    json contact = json::object();
    contact["id"] = peer_user_id;
    contact["username"] = std::move(display_name);
    contact["fingerprint"] = std::move(saved->fingerprint);
    json answer = json::object();
    answer["ok"] = true;
    answer["contact"] = std::move(contact);
    if (saved->already_buddy) {
      answer["alreadyBuddy"] = true;
    } else {
      // The send's own failure is kept in the row when the delivery made
      // it; the answer says only whether it went out.
      auto sending = send_contact_request(service, state, peer_user_id);
      lumerk::Result<bool, RouteFailure> sent = co_await std::move(sending);
      answer["pending"] = true;
      answer["sent"] = sent.has_value();
    }
    result = std::move(answer);
  }
  co_return std::move(result).take();
}

lumerk::Awaitable<lumerk::Result<bool, RouteFailure>> send_contact_request(NetworkService service, State state,
                                                                           int64_t peer_user_id) {
  return send_control(std::move(state), std::move(service), peer_user_id, prepare_request, &kRequestOutcome);
}

lumerk::Awaitable<lumerk::Result<bool, RouteFailure>> respond_to_contact_request(NetworkService service, State state,
                                                                                 int64_t peer_user_id) {
  return send_control(std::move(state), std::move(service), peer_user_id, prepare_response, &kResponseOutcome);
}

SecureEvent new_contact_control_event(const SecureContext& context, std::string_view kind, int64_t peer_user_id,
                                      std::string payload) {
  SecureEvent event = new_event_skeleton(context.user_id, context.username, kind, kConversationDm, peer_user_id);
  event.body = std::move(payload);
  return event;
}

}  // namespace messenger
