#include "src/secure_service/contacts/contact_answers.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <utility>
#include <vector>

#include "lumerk_tools/outcome_slot.h"
#include "lumerk_tools/spawn.h"
#include "src/program_log/program_log.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/contacts/buddy_list.h"
#include "src/secure_service/contacts/buddy_management.h"
#include "src/secure_service/contacts/contact_invites.h"
#include "src/secure_service/contacts/outgoing_contact_requests.h"
#include "src/secure_service/directory/peer_lookup.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/contact_request_rows.h"
#include "src/secure_service/store/contact_rows.h"
#include "src/secure_service/store/error_texts.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/trust/peer_security.h"

namespace messenger {
// File-local names sit in their own namespace: a unity batch shares one
// anonymous namespace between the library's files.
namespace {
namespace contact_answers {

using lumerk::err;
using nlohmann::json;
using State = std::shared_ptr<MessengerServiceState>;
using JsonResult = lumerk::Result<json, std::string>;

constexpr RowQueryTexts kRetryQueueTexts{
    "Could not prepare contact-request retry queue: ", "Could not read contact-request retry queue: ",
    "Could not read contact-request retry row: ", "Could not read contact-request retry row: "};

// The incoming pending request's name and key text.
struct PendingRequest {
  std::string username;
  std::string public_key;
};

lumerk::Result<PendingRequest, std::string> pending_request(MessengerServiceState& state, int64_t account,
                                                            int64_t peer) {
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  auto row = contact_request_rows::pending_incoming(**connection, account, peer);
  if (row) return PendingRequest{std::move(row->first), std::move(row->second)};
  if (row.error().is_no_rows()) return err(std::string(kRequestNotPending));
  return err(db_errors::with_prefix(kReadPendingRequestFailed, row.error()));
}

// The checks before an acceptance: not blocked, then the pending row.
lumerk::Result<PendingRequest, std::string> acceptable_request(MessengerServiceState& state,
                                                               const SecureContext& context, int64_t peer) {
  if (is_contact_blocked(state, context, peer)) return err(std::string(kUnblockBeforeAccepting));
  return pending_request(state, context.user_id, peer);
}

// The buddy row, the blocked identity's removal, the request's state and
// the removal of an own request, each committed alone.
lumerk::Result<void, std::string> save_acceptance(MessengerServiceState& state, int64_t account, int64_t peer,
                                                  const PendingRequest& request) {
  const std::string now = now_rfc3339();
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  Connection& db = **connection;
  auto buddy = contact_rows::upsert_accepted(db, account, peer, request.username, request.public_key, now);
  if (!buddy) return err(db_errors::with_prefix(kSaveAcceptedBuddyFailed, buddy.error()));
  (void)contact_rows::forget_blocked_identity(db, account, peer);
  auto accepted = contact_request_rows::mark_incoming_accepted(db, account, peer, now);
  if (!accepted) return err(db_errors::with_prefix(kSaveAcceptanceFailed, accepted.error()));
  (void)contact_request_rows::delete_outgoing(db, account, peer);
  return {};
}

lumerk::Result<void, std::string> save_decline(MessengerServiceState& state, int64_t account, int64_t peer) {
  const std::string now = now_rfc3339();
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  auto declined = contact_request_rows::mark_incoming_declined(**connection, account, peer, now);
  if (!declined) return err(db_errors::with_prefix(kDeclineFailed, declined.error()));
  if (*declined == 0) return err(std::string(kRequestNotPending));
  auto dropped = contact_request_rows::delete_outgoing(**connection, account, peer);
  if (!dropped) return err(db_errors::with_prefix(kClearSimultaneousFailed, dropped.error()));
  return {};
}

// Whether the answer went out; a failure only means it did not.
lumerk::Awaitable<bool> send_answer(NetworkService service, State state, int64_t peer) {
  auto responding = respond_to_contact_request(std::move(service), std::move(state), peer);
  lumerk::Result<bool, RouteFailure> delivered = co_await std::move(responding);
  co_return delivered&&* delivered;
}

// The steps after the checks: the directory's verification, the pin, the
// rows, then the answer.
lumerk::Awaitable<JsonResult> accept_checked(State state, NetworkService network, int64_t account, int64_t peer,
                                             PendingRequest request) {
  auto verifying = lookup_peer_identity_directory(request.public_key, peer, state, network);
  lumerk::Result<uint64_t, std::string> verified = co_await std::move(verifying);
  lumerk::OutcomeSlot<JsonResult> outcome;
  if (!verified) {
    outcome = err(std::string(kVerifyPendingDirectoryFailed) + verified.error());
  } else {
    auto pinning = lumerk::run_blocking("contact acceptance", [state, account, peer, request] {
      auto pinned = pin_peer_key(*state, peer, request.username, request.public_key);
      if (!pinned) return lumerk::Result<std::string, std::string>(err(std::move(pinned.error())));
      auto saved = save_acceptance(*state, account, peer, request);
      if (!saved) return lumerk::Result<std::string, std::string>(err(std::move(saved.error())));
      return lumerk::Result<std::string, std::string>(std::move(pinned->fingerprint));
    });
    lumerk::Result<std::string, std::string> fingerprint = co_await std::move(pinning);
    if (!fingerprint) {
      outcome = err(std::move(fingerprint.error()));
    } else {
      auto answering = send_answer(network, state, peer);
      const bool delivered = co_await std::move(answering);
      outcome = json{{"ok", true},
                     {"contact", {{"id", peer}, {"username", request.username}, {"fingerprint", *fingerprint}}},
                     {"responseDelivered", delivered}};
    }
  }
  co_return std::move(outcome).take();
}

lumerk::Result<std::vector<contact_request_rows::DueRequest>, std::string> due_requests(MessengerServiceState& state,
                                                                                        int64_t account) {
  const std::string now = now_rfc3339();
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  return contact_request_rows::due_requests(**connection, account, now, kRetryQueueTexts);
}

}  // namespace contact_answers
}  // namespace

lumerk::Awaitable<lumerk::Result<nlohmann::json, std::string>> accept_contact_request(
    std::shared_ptr<MessengerServiceState> state, NetworkService network, int64_t peer) {
  using namespace contact_answers;
  lumerk::Result<SecureContext, std::string> context = active_secure_context(*state);
  lumerk::OutcomeSlot<JsonResult> outcome;
  if (!context) {
    outcome = err(std::move(context.error()));
  } else {
    const int64_t account = context->user_id;
    auto checking = lumerk::run_blocking("contact acceptance check", [state, context = *context, peer] {
      return acceptable_request(*state, context, peer);
    });
    lumerk::Result<PendingRequest, std::string> request = co_await std::move(checking);
    if (!request) {
      outcome = err(std::move(request.error()));
    } else {
      auto accepting = accept_checked(state, network, account, peer, std::move(*request));
      JsonResult accepted = co_await std::move(accepting);
      outcome = std::move(accepted);
    }
  }
  co_return std::move(outcome).take();
}

lumerk::Awaitable<lumerk::Result<nlohmann::json, std::string>> decline_contact_request(
    std::shared_ptr<MessengerServiceState> state, NetworkService network, int64_t peer) {
  using namespace contact_answers;
  lumerk::Result<SecureContext, std::string> context = active_secure_context(*state);
  lumerk::OutcomeSlot<JsonResult> outcome;
  if (!context) {
    outcome = err(std::move(context.error()));
  } else {
    auto declining = lumerk::run_blocking(
        "contact decline", [state, account = context->user_id, peer] { return save_decline(*state, account, peer); });
    lumerk::Result<void, std::string> declined = co_await std::move(declining);
    if (!declined) {
      outcome = err(std::move(declined.error()));
    } else {
      auto answering = send_answer(network, state, peer);
      const bool delivered = co_await std::move(answering);
      outcome = json{{"ok", true}, {"responseDelivered", delivered}};
    }
  }
  co_return std::move(outcome).take();
}

lumerk::Awaitable<lumerk::Result<nlohmann::json, InviteImportFailure>> import_contact_invite(
    std::shared_ptr<MessengerServiceState> state, NetworkService network, std::string text) {
  using namespace contact_answers;
  auto resolving = resolve_contact_invite(network, state, text);
  lumerk::Result<ResolvedInvite, NetworkError> resolved = co_await std::move(resolving);
  lumerk::Result<SecureContext, std::string> context = err(std::string());
  if (resolved) context = active_secure_context(*state);
  lumerk::OutcomeSlot<lumerk::Result<json, InviteImportFailure>> outcome;
  if (!resolved) {
    outcome = err(InviteImportFailure{InviteImportStep::invite, std::move(resolved.error())});
  } else if (!context) {
    outcome = err(InviteImportFailure{InviteImportStep::request, NetworkError(std::move(context.error()))});
  } else {
    auto requesting = request_contact(network, state, *context, resolved->user_id, std::move(resolved->username),
                                      std::move(resolved->public_key), std::move(resolved->identity_record_key));
    JsonResult requested = co_await std::move(requesting);
    if (requested) {
      outcome = std::move(*requested);
    } else {
      outcome = err(InviteImportFailure{InviteImportStep::request, NetworkError(std::move(requested.error()))});
    }
  }
  co_return std::move(outcome).take();
}

lumerk::Awaitable<lumerk::Result<nlohmann::json, RouteFailure>> resend_contact_request(
    std::shared_ptr<MessengerServiceState> state, NetworkService network, int64_t peer) {
  using namespace contact_answers;
  auto sending = send_contact_request(network, state, peer);
  lumerk::Result<bool, RouteFailure> sent = co_await std::move(sending);
  lumerk::OutcomeSlot<lumerk::Result<nlohmann::json, RouteFailure>> outcome;
  if (sent) {
    outcome = json{{"ok", true}, {"sent", *sent}};
  } else {
    outcome = err(std::move(sent.error()));
  }
  co_return std::move(outcome).take();
}

lumerk::Awaitable<lumerk::Result<void, std::string>> contact_request_retry_step(
    std::shared_ptr<MessengerServiceState> state, NetworkService service) {
  using namespace contact_answers;
  lumerk::Result<SecureContext, std::string> context = active_secure_context(*state);
  bool ready = context && context->identity_keypair.has_value();
  lumerk::Result<void, std::string> outcome;
  std::vector<contact_request_rows::DueRequest> rows;
  if (ready) {
    auto reading = lumerk::run_blocking("contact retry queue",
                                        [state, account = context->user_id] { return due_requests(*state, account); });
    lumerk::Result<std::vector<contact_request_rows::DueRequest>, std::string> due = co_await std::move(reading);
    if (due) {
      rows = std::move(*due);
    } else {
      outcome = err(std::move(due.error()));
    }
  }
  for (const contact_request_rows::DueRequest& row : rows) {
    lumerk::Result<bool, RouteFailure> sent = false;
    if (row.direction == "outgoing") {
      auto sending = send_contact_request(service, state, row.peer_user_id);
      lumerk::Result<bool, RouteFailure> request_sent = co_await std::move(sending);
      sent = std::move(request_sent);
    } else {
      auto responding = respond_to_contact_request(service, state, row.peer_user_id);
      lumerk::Result<bool, RouteFailure> answer_sent = co_await std::move(responding);
      sent = std::move(answer_sent);
    }
    if (!sent)
      std::fputs(fmt::format("{}{}: {}\n", kRetryRowPending, row.peer_user_id, sent.error().text).c_str(), stderr);
  }
  co_return outcome;
}

lumerk::Awaitable<void> resend_due_contact_rows(std::shared_ptr<MessengerServiceState> state, NetworkService service) {
  auto resending = contact_request_retry_step(std::move(state), std::move(service));
  lumerk::Result<void, std::string> resent = co_await std::move(resending);
  if (!resent) write_error_line(std::string(kContactRetryPending) + resent.error());
}

}  // namespace messenger
