#include "src/secure_service/desktop_api/contact_actions.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <utility>
#include <vector>

#include "lumerk_tools/outcome_slot.h"
#include "lumerk_tools/spawn.h"
#include "src/secure_service/accounts/database/error_texts.h"
#include "src/secure_service/accounts/database/history_database.h"
#include "src/secure_service/accounts/database/queries.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/contacts/buddy_list.h"
#include "src/secure_service/contacts/buddy_management.h"
#include "src/secure_service/contacts/contact_invites.h"
#include "src/secure_service/desktop_api/failure_sentences.h"
#include "src/secure_service/contacts/outgoing_contact_requests.h"
#include "src/secure_service/desktop_api/desktop_api.h"
#include "src/secure_service/desktop_api/session_actions.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/messaging/peer_security.h"
#include "src/secure_service/accounts/database/row_query.h"
#include "src/secure_service/network/peer_lookup.h"

namespace messenger {
namespace {

using lumerk::err;
using nlohmann::json;
using CallPtr = std::shared_ptr<const ActionCall>;
using State = std::shared_ptr<MessengerServiceState>;

constexpr std::string_view kForgetBlockedIdentity =
    "DELETE FROM local_blocked_identities WHERE account_user_id=? AND peer_user_id=?";
constexpr std::string_view kMarkAccepted =
    "UPDATE local_contact_requests SET status='accepted',updated_at=?,next_attempt_at=?,last_error=NULL WHERE "
    "account_user_id=? AND peer_user_id=? AND direction='incoming'";
constexpr std::string_view kMarkDeclined =
    "UPDATE local_contact_requests SET status='declined',updated_at=?,next_attempt_at=?,last_error=NULL WHERE "
    "account_user_id=? AND peer_user_id=? AND direction='incoming' AND status='pending'";
constexpr std::string_view kDueRequests =
    "SELECT peer_user_id,direction,status FROM local_contact_requests WHERE account_user_id=? AND "
    "((direction='outgoing' AND status='pending') OR (direction='incoming' AND status IN ('accepted','declined'))) "
    "AND (next_attempt_at IS NULL OR next_attempt_at<=?) ORDER BY updated_at LIMIT 20";

constexpr RowQueryTexts kRetryQueueTexts{"Could not prepare contact-request retry queue: ",
                                         "Could not read contact-request retry queue: ",
                                         "Could not read contact-request retry row: ",
                                         "Could not read contact-request retry row: "};

ActionOutcome contact_outcome(lumerk::Result<json, std::string> answer) {
  if (!answer) return err(std::move(answer.error()));
  return AnswerValue(std::move(*answer));
}

int64_t user_id_of(const ActionCall& call) { return call.arguments.integer("userId").value_or(0); }

// The incoming pending request's name and key text.
struct PendingRequest {
  std::string username;
  std::string public_key;
};

lumerk::Result<PendingRequest, std::string> pending_request(MessengerServiceState& state, int64_t account,
                                                            int64_t peer) {
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  auto row = query_row(**connection, queries::kPendingIncomingRequest, {account, peer},
                       [](CachedStatement& s) -> DbResult<PendingRequest> {
                         auto name = read_text(s, 0);
                         if (!name) return err(std::move(name.error()));
                         auto key = read_text(s, 1);
                         if (!key) return err(std::move(key.error()));
                         return PendingRequest{std::move(*name), std::move(*key)};
                       });
  if (row) return std::move(*row);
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
  auto buddy = execute_cached(db, queries::kUpsertAcceptedBuddy, {account, peer, request.username, request.public_key, now, now});
  if (!buddy) return err(db_errors::with_prefix(kSaveAcceptedBuddyFailed, buddy.error()));
  (void)execute_cached(db, kForgetBlockedIdentity, {account, peer});
  auto accepted = execute_cached(db, kMarkAccepted, {now, now, account, peer});
  if (!accepted) return err(db_errors::with_prefix(kSaveAcceptanceFailed, accepted.error()));
  (void)execute_cached(db, queries::kDeleteOutgoingRequest, {account, peer});
  return {};
}

lumerk::Result<void, std::string> save_decline(MessengerServiceState& state, int64_t account, int64_t peer) {
  const std::string now = now_rfc3339();
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  auto declined = execute_cached(**connection, kMarkDeclined, {now, now, account, peer});
  if (!declined) return err(db_errors::with_prefix(kDeclineFailed, declined.error()));
  if (*declined == 0) return err(std::string(kRequestNotPending));
  auto dropped = execute_cached(**connection, queries::kDeleteOutgoingRequest, {account, peer});
  if (!dropped) return err(db_errors::with_prefix(kClearSimultaneousFailed, dropped.error()));
  return {};
}

// Whether the answer went out; a failure only means it did not.
lumerk::Awaitable<bool> send_answer(NetworkService service, State state, int64_t peer) {
  auto responding = respond_to_contact_request(std::move(service), std::move(state), peer);
  lumerk::Result<bool, std::string> delivered = co_await std::move(responding);
  co_return delivered && *delivered;
}

// The steps after the checks: the directory's verification, the pin, the
// rows, then the answer.
lumerk::Awaitable<ActionOutcome> accept_checked(CallPtr call, int64_t account, int64_t peer,
                                                PendingRequest request) {
  auto verifying = lookup_peer_identity_directory(request.public_key, peer, call->state, call->network);
  lumerk::Result<uint64_t, std::string> verified = co_await std::move(verifying);
  lumerk::OutcomeSlot<ActionOutcome> outcome;
  if (!verified) {
    outcome = err(std::string(kVerifyPendingDirectoryFailed) + verified.error());
  } else {
    auto pinning = lumerk::run_blocking("contact acceptance", [state = call->state, account, peer, request] {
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
      auto answering = send_answer(call->network, call->state, peer);
      const bool delivered = co_await std::move(answering);
      outcome = AnswerValue(json{{"ok", true},
                                 {"contact", {{"id", peer}, {"username", request.username}, {"fingerprint", *fingerprint}}},
                                 {"responseDelivered", delivered}});
    }
  }
  co_return std::move(outcome).take();
}

lumerk::Awaitable<ActionOutcome> contact_accept_action(CallPtr call) {
  const int64_t peer = user_id_of(*call);
  lumerk::Result<SecureContext, std::string> context = active_secure_context(*call->state);
  lumerk::OutcomeSlot<ActionOutcome> outcome;
  if (!context) {
    outcome = err(std::move(context.error()));
  } else {
    const int64_t account = context->user_id;
    auto checking = lumerk::run_blocking("contact acceptance check", [state = call->state, context = *context, peer] {
      return acceptable_request(*state, context, peer);
    });
    lumerk::Result<PendingRequest, std::string> request = co_await std::move(checking);
    if (!request) {
      outcome = err(std::move(request.error()));
    } else {
      auto accepting = accept_checked(call, account, peer, std::move(*request));
      ActionOutcome accepted = co_await std::move(accepting);
      outcome = std::move(accepted);
    }
  }
  co_return std::move(outcome).take();
}

lumerk::Awaitable<ActionOutcome> contact_decline_action(CallPtr call) {
  const int64_t peer = user_id_of(*call);
  lumerk::Result<SecureContext, std::string> context = active_secure_context(*call->state);
  lumerk::OutcomeSlot<ActionOutcome> outcome;
  if (!context) {
    outcome = err(std::move(context.error()));
  } else {
    auto declining = lumerk::run_blocking("contact decline", [state = call->state, account = context->user_id, peer] {
      return save_decline(*state, account, peer);
    });
    lumerk::Result<void, std::string> declined = co_await std::move(declining);
    if (!declined) {
      outcome = err(std::move(declined.error()));
    } else {
      auto answering = send_answer(call->network, call->state, peer);
      const bool delivered = co_await std::move(answering);
      outcome = AnswerValue(json{{"ok", true}, {"responseDelivered", delivered}});
    }
  }
  co_return std::move(outcome).take();
}

lumerk::Awaitable<ActionOutcome> contact_invite_action(CallPtr call) {
  auto reading = lumerk::run_blocking("contact invite", [state = call->state] { return own_contact_invite(*state); });
  lumerk::Result<json, std::string> invite = co_await std::move(reading);
  // No invite yet: the box says why, in the network's state now.
  if (!invite && invite.error() == kOwnDirectoryUnpublished)
    invite = err(invite_wait_reason(call->network.network_state()));
  co_return contact_outcome(std::move(invite));
}

lumerk::Awaitable<ActionOutcome> import_contact_action(CallPtr call) {
  const std::string* text = call->arguments.text("invite");
  auto resolving = resolve_contact_invite(call->network, call->state, text ? *text : std::string());
  lumerk::Result<ResolvedInvite, std::string> resolved = co_await std::move(resolving);
  lumerk::Result<SecureContext, std::string> context = err(std::string());
  if (resolved) context = active_secure_context(*call->state);
  lumerk::OutcomeSlot<ActionOutcome> outcome;
  if (!resolved) {
    outcome = err(invite_failure_sentence(text ? *text : std::string(), std::move(resolved.error())));
  } else if (!context) {
    outcome = err(std::move(context.error()));
  } else {
    auto requesting = request_contact(call->network, call->state, *context, resolved->user_id,
                                      std::move(resolved->username), std::move(resolved->public_key),
                                      std::move(resolved->identity_record_key));
    lumerk::Result<json, std::string> requested = co_await std::move(requesting);
    outcome = contact_outcome(std::move(requested));
  }
  co_return std::move(outcome).take();
}

lumerk::Awaitable<ActionOutcome> contact_retry_action(CallPtr call) {
  auto sending = send_contact_request(call->network, call->state, user_id_of(*call));
  lumerk::Result<bool, std::string> sent = co_await std::move(sending);
  lumerk::OutcomeSlot<ActionOutcome> outcome;
  if (sent) {
    outcome = AnswerValue(json{{"ok", true}, {"sent", *sent}});
  } else {
    outcome = err(std::move(sent.error()));
  }
  co_return std::move(outcome).take();
}

// Hands the call to one blocking buddy-list edit.
template <class Edit>
lumerk::Awaitable<ActionOutcome> management_action(CallPtr call, std::string_view name, Edit edit) {
  auto editing = lumerk::run_blocking(name, [call, edit] { return edit(*call->state, *call); });
  ManagementAnswer answer = co_await std::move(editing);
  co_return contact_outcome(std::move(answer));
}

ManagementAnswer block_request(MessengerServiceState& state, const ActionCall& call) {
  return block_pending_request(state, user_id_of(call));
}
ManagementAnswer remove_buddy_row(MessengerServiceState& state, const ActionCall& call) {
  return remove_contact(state, user_id_of(call));
}
ManagementAnswer block_buddy(MessengerServiceState& state, const ActionCall& call) {
  return block_contact(state, user_id_of(call));
}
ManagementAnswer unblock_buddy(MessengerServiceState& state, const ActionCall& call) {
  return unblock_contact(state, user_id_of(call));
}

ManagementAnswer local_update(MessengerServiceState& state, const ActionCall& call) {
  const std::string* alias = call.arguments.text("alias");
  const std::string* category = call.arguments.text("category");
  return update_contact_details(state, user_id_of(call), alias ? *alias : std::string(),
                                category ? *category : std::string(kDefaultCategory));
}

// A row of the resend queue.
struct DueRequest {
  int64_t peer_user_id = 0;
  std::string direction;
};

lumerk::Result<std::vector<DueRequest>, std::string> due_requests(MessengerServiceState& state, int64_t account) {
  const std::string now = now_rfc3339();
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  std::vector<DueRequest> rows;
  auto read = for_each_row(**connection, kDueRequests, {account, now}, kRetryQueueTexts,
                           [&rows](CachedStatement& s) -> DbResult<void> {
                             auto peer = read_integer(s, 0);
                             if (!peer) return err(std::move(peer.error()));
                             auto direction = read_text(s, 1);
                             if (!direction) return err(std::move(direction.error()));
                             rows.push_back(DueRequest{*peer, std::move(*direction)});
                             return {};
                           });
  if (!read) return err(std::move(read.error()));
  return rows;
}

}  // namespace

lumerk::Awaitable<lumerk::Result<void, std::string>> contact_request_retry_step(State state, NetworkService service) {
  lumerk::Result<SecureContext, std::string> context = active_secure_context(*state);
  bool ready = context && context->identity_keypair.has_value();
  lumerk::Result<void, std::string> outcome;
  std::vector<DueRequest> rows;
  if (ready) {
    auto reading = lumerk::run_blocking("contact retry queue", [state, account = context->user_id] {
      return due_requests(*state, account);
    });
    lumerk::Result<std::vector<DueRequest>, std::string> due = co_await std::move(reading);
    if (due) {
      rows = std::move(*due);
    } else {
      outcome = err(std::move(due.error()));
    }
  }
  for (const DueRequest& row : rows) {
    lumerk::Result<bool, std::string> sent = false;
    if (row.direction == "outgoing") {
      auto sending = send_contact_request(service, state, row.peer_user_id);
      lumerk::Result<bool, std::string> request_sent = co_await std::move(sending);
      sent = std::move(request_sent);
    } else {
      auto responding = respond_to_contact_request(service, state, row.peer_user_id);
      lumerk::Result<bool, std::string> answer_sent = co_await std::move(responding);
      sent = std::move(answer_sent);
    }
    if (!sent)
      std::fputs(fmt::format("{}{}: {}\n", kRetryRowPending, row.peer_user_id, sent.error()).c_str(), stderr);
  }
  co_return outcome;
}

lumerk::Awaitable<void> resend_due_contact_rows(State state, NetworkService service) {
  auto resending = contact_request_retry_step(std::move(state), std::move(service));
  lumerk::Result<void, std::string> resent = co_await std::move(resending);
  if (!resent) write_error_line(std::string(kContactRetryPending) + resent.error());
}

void install_contact_actions(ActionTable& table) {
  table.install("contact_invite", [](CallPtr call) { return contact_invite_action(std::move(call)); });
  table.install("import_contact", [](CallPtr call) { return import_contact_action(std::move(call)); });
  table.install("contact_accept", [](CallPtr call) { return contact_accept_action(std::move(call)); });
  table.install("contact_decline", [](CallPtr call) { return contact_decline_action(std::move(call)); });
  table.install("contact_retry", [](CallPtr call) { return contact_retry_action(std::move(call)); });
  table.install("contact_block",
                [](CallPtr call) { return management_action(std::move(call), "contact block", block_request); });
  table.install("contact_local_update",
                [](CallPtr call) { return management_action(std::move(call), "contact update", local_update); });
  table.install("remove_buddy",
                [](CallPtr call) { return management_action(std::move(call), "remove buddy", remove_buddy_row); });
  table.install("block_user",
                [](CallPtr call) { return management_action(std::move(call), "block user", block_buddy); });
  table.install("unblock_user",
                [](CallPtr call) { return management_action(std::move(call), "unblock user", unblock_buddy); });
}

}  // namespace messenger
