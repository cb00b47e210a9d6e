#include "src/secure_service/inbox/incoming_dispatcher.h"

#include <utility>

#include "src/program_log/program_log.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/contacts/buddy_list.h"
#include "src/secure_service/delivery/delivery_state.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/pairing/pairing.h"
#include "src/secure_service/formats/received_kinds.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/formats/wire_sealing.h"
#include "src/secure_service/history/local_history.h"
#include "src/secure_service/inbox/blocked_events.h"
#include "src/secure_service/inbox/pairing_receiver.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/message_rows.h"
#include "src/secure_service/store/quarantine_rows.h"
#include "src/secure_service/trust/peer_trust.h"

namespace messenger {
namespace {

ReceivedRoute route_of(std::string_view kind) {
  const ReceivedKind* row = find_received_kind(kind);
  return row ? row->route : ReceivedRoute::Checked;
}

// One dispatch of an opened envelope: the checks from the conversation type
// on and the event's action. Every refusal files the payload under the
// sender's key text.
class OpenedDispatch {
 public:
  // A replay (a held message offered again) files nothing: a refusal only
  // marks the dispatch refused, and the held row stays where it is.
  OpenedDispatch(MessengerServiceState& state, const IncomingServices& services, const SecureContext& context,
                 std::span<const uint8_t> payload, OpenedEnvelope& opened, bool replay = false)
      : state_(state),
        services_(services),
        context_(context),
        payload_(payload),
        opened_(opened),
        event_(opened.event),
        replay_(replay) {}

  bool refused() const { return refused_; }

  IncomingOutcome run() {
    const bool dm = event_.conversation_type == kConversationDm;
    const bool group = event_.conversation_type == kConversationGroup;
    if (!dm && !group) return refuse(kInvalidConversationType);
    const ReceivedRoute route = route_of(event_.kind);
    if (group && route == ReceivedRoute::GroupNotice) return apply_group_notice();
    if (group && !sender_is_group_member()) return IncomingDone{};
    if (group && is_contact_blocked(state_, context_, event_.sender_user_id, opened_.sender_key)) return consume();
    if (dm && route == ReceivedRoute::ContactControl) {
      auto consumed = services_.handle_contact_control(state_, context_, opened_.sender_key, event_);
      if (!consumed) return refuse(consumed.error());
      if (*consumed) return IncomingDone{std::string(kConversationDm), event_.sender_user_id, true};
    }
    if (dm) {
      if (event_.target_id != context_.user_id) return refuse(kAddressedToAnotherAccount);
      if (is_contact_blocked(state_, context_, event_.sender_user_id, opened_.sender_key)) return consume();
    }
    auto pinned = check_sender_key(state_, context_, event_.sender_user_id, opened_.sender_key);
    if (!pinned) return refuse(pinned.error());
    if (!*pinned) return refuse(kSenderNotPinned);
    if (dm) {
      auto buddy = read_buddy_state(state_, context_, event_.sender_user_id, opened_.sender_key);
      if (!buddy) return refuse(buddy.error());
      if (!*buddy) return refuse(kSenderNotBuddy);
    }
    return apply();
  }

 private:
  IncomingOutcome refuse(std::string_view reason) {
    refused_ = true;
    if (!replay_) quarantine_incoming(state_, context_, opened_.sender_key, payload_, reason);
    return IncomingDone{};
  }

  // A blocked sender's event: dropped without a trace for the sender, and
  // noted, so that the same event sent again after an unblock is dropped
  // too.
  IncomingOutcome consume() {
    note_blocked_event(state_, context_, event_.wire_id, event_.sender_user_id);
    return IncomingDone{};
  }

  // The conversation as this account sees it: the sender for "dm", the
  // group for "group".
  int64_t conversation_id() const {
    return event_.conversation_type == kConversationDm ? event_.sender_user_id : event_.target_id;
  }

  IncomingOutcome apply_group_notice() {
    auto notice = parse_group_manifest_notice(event_.body);
    if (!notice) return refuse(kInvalidGroupNotice);
    if (notice->manifest.group_id != event_.target_id) return refuse(kGroupNoticeTargetMismatch);
    auto applied = services_.validate_group_manifest(state_, notice->record_key, notice->manifest,
                                                     DeclaredGroupOwner{event_.sender_user_id, opened_.sender_key});
    if (!applied) return refuse(applied.error());
    return IncomingDone{};
  }

  // False after filing the payload.
  bool sender_is_group_member() {
    auto member = services_.read_group_sender_state(state_, context_, event_.target_id, event_.sender_user_id);
    if (!member) {
      refuse(member.error());
      return false;
    }
    if (!*member) {
      refuse(kNotActiveGroupMember);
      return false;
    }
    return true;
  }

  // The kind's row: its arrival rule, then its step, then its follow-up.
  IncomingOutcome apply() {
    EventKindCheck check = check_event_kind(event_);
    if (check.verdict == EventVerdict::Drop) return IncomingDone{};
    if (check.verdict == EventVerdict::Refuse) return refuse(check.reason);
    const ReceivedKind& row = *find_received_kind(event_.kind);
    if (auto ended = apply_step(row.apply, check)) return std::move(*ended);
    return follow_up(row.follow_up);
  }

  // Empty when the follow-up is due; otherwise what the dispatch answers
  // instead (a failure, or an event that stays consumed).
  std::optional<IncomingOutcome> apply_step(ApplyStep step, EventKindCheck& check) {
    switch (step) {
      case ApplyStep::None: return std::nullopt;
      case ApplyStep::SaveDeliveryAck: {
        auto saved = save_delivery_ack(state_, context_, event_.ack_for, event_.sender_user_id);
        if (!saved) write_error_line("[Secure] delivery ACK update failed: " + saved.error());
        return std::nullopt;
      }
      case ApplyStep::SaveReadReceipt: {
        auto saved = save_read_receipt(state_, context_, event_.ack_for, event_.sender_user_id);
        if (saved) return std::nullopt;
        write_error_line("[Secure] read receipt update failed: " + saved.error());
        return IncomingDone{};
      }
      case ApplyStep::RecordTyping: record_typing(); return std::nullopt;
      case ApplyStep::DeleteReceived: delete_received_message(); return std::nullopt;
      case ApplyStep::StoreMessage:
        event_.format = std::move(check.format);
        return store("[Secure] incoming local-store failure: ");
      case ApplyStep::StoreAwayReply:
        event_.format.reset();
        return store("[Secure] incoming away-reply store failure: ");
      case ApplyStep::RecordProofResponse:
        services_.record_proof_response(state_, event_.sender_user_id, event_);
        return std::nullopt;
    }
    return IncomingDone{};
  }

  IncomingOutcome follow_up(FollowUp follow_up) {
    switch (follow_up) {
      case FollowUp::None: return IncomingDone{};
      case FollowUp::ShownChange: return shown_change();
      case FollowUp::Acknowledge: return delivered_event();
      case FollowUp::AcknowledgeWithAwayReply: {
        IncomingDelivered delivered = delivered_event();
        if (delivered.new_row && event_.conversation_type == kConversationDm)
          delivered.away_reply = services_.away_reply_text(state_, event_.sender_user_id);
        return delivered;
      }
      case FollowUp::AnswerProof: return proof_challenge();
      case FollowUp::LeaveRequest: return GroupLeaveRequested{event_.target_id, event_.sender_user_id};
    }
    return IncomingDone{};
  }

  void record_typing() {
    TypingKey key{event_.conversation_type, conversation_id(), event_.sender_user_id};
    if (event_.active) {
      TypingEntry entry{event_.sender_username, MonotonicInstant::clock::now() + kTypingLifetime};
      state_.typing.with([&](TypingTable& table) { table.insert_or_assign(std::move(key), std::move(entry)); });
    } else {
      state_.typing.with([&](TypingTable& table) { table.erase(key); });
    }
  }

  // Only a received message of this sender; every failure is ignored.
  void delete_received_message() {
    auto connection = open_local_database(state_.database_path);
    if (!connection) return;
    (void)message_rows::delete_received(**connection, context_.user_id, event_.delete_id, event_.sender_user_id);
  }

  // A change the conversation's window shows, with nothing to follow up.
  IncomingDone shown_change() const { return IncomingDone{event_.conversation_type, conversation_id()}; }

  // The event accepted in its conversation, to be acknowledged by its wire
  // id; no new row yet.
  IncomingDelivered delivered_event() const {
    IncomingDelivered delivered;
    delivered.conversation_type = event_.conversation_type;
    delivered.wire_id = event_.wire_id;
    delivered.conversation_id = conversation_id();
    delivered.sender_user_id = event_.sender_user_id;
    delivered.new_row = new_row_;
    return delivered;
  }

  // Stores the event in the history: empty once stored (new_row_ says
  // whether a new row was inserted).
  std::optional<IncomingOutcome> store(std::string_view failure_prefix) {
    // Consumed while the sender was blocked: it stays consumed.
    if (was_consumed_while_blocked(state_, context_, event_.wire_id, event_.sender_user_id)) return IncomingDone{};
    auto stored = store_local_message(state_, context_, event_, conversation_id(), false);
    if (!stored) {
      write_error_line(std::string(failure_prefix) + stored.error());
      return IncomingDone{};
    }
    new_row_ = stored->inserted;
    return std::nullopt;
  }

  IncomingOutcome proof_challenge() {
    auto route = decode_base64(event_.reply_route);
    if (!route || route->empty()) return IncomingDone{};
    ProofChallenge challenge;
    challenge.wire_id = event_.wire_id;
    challenge.body = event_.body;
    challenge.sender_key = opened_.sender_key;
    challenge.reply_route = std::move(*route);
    challenge.payload_sha256 = opened_.payload_sha256;
    challenge.plaintext_sha256 = opened_.plaintext_sha256;
    challenge.sender_user_id = event_.sender_user_id;
    IncomingDelivered delivered;
    delivered.conversation_type = event_.conversation_type;
    delivered.proof_challenge = std::move(challenge);
    delivered.conversation_id = conversation_id();
    delivered.sender_user_id = event_.sender_user_id;
    return delivered;
  }

  MessengerServiceState& state_;
  const IncomingServices& services_;
  const SecureContext& context_;
  std::span<const uint8_t> payload_;
  OpenedEnvelope& opened_;
  SecureEvent& event_;
  bool replay_ = false;
  bool refused_ = false;
  bool new_row_ = false;
};

}  // namespace

void quarantine_incoming(MessengerServiceState& state, const SecureContext& context, std::string_view sender_key,
                         std::span<const uint8_t> payload, std::string_view reason) {
  const auto failed = [](std::string_view cause) { write_error_line(std::string(kQuarantineFailed).append(cause)); };
  auto connection = open_local_database(state.database_path);
  if (!connection) return failed(connection.error());
  auto transaction = begin_deferred_transaction(**connection);
  if (!transaction) return failed(transaction.error().to_string());
  Connection& c = **connection;
  const int64_t account = context.user_id;
  auto inserted = quarantine_rows::insert(c, account, std::string(sender_key), Blob(payload.begin(), payload.end()),
                                          std::string(reason), now_rfc3339());
  if (!inserted) return failed(inserted.error().to_string());
  if (sender_key == kUnknownSenderKey) {
    auto trimmed = quarantine_rows::trim_sender(c, account, std::string(kUnknownSenderKey), kMaxUnknownQuarantineRows);
    if (!trimmed) return failed(trimmed.error().to_string());
  }
  auto trimmed = quarantine_rows::trim(c, account, kMaxQuarantineRows);
  if (!trimmed) return failed(trimmed.error().to_string());
  auto committed = commit_transaction(std::move(*transaction));
  if (!committed) failed(committed.error().to_string());
}

IncomingOutcome dispatch_incoming_app_message(MessengerServiceState& state, std::vector<uint8_t> payload,
                                              const IncomingServices& services) {
  if (auto transfer = parse_pairing_transfer_envelope(payload); transfer && transfer->kind == kPairingTransferKind) {
    accept_pairing_transfer(state, *transfer);
    return IncomingDone{};
  }
  auto context = active_secure_context(state);
  if (!context) return IncomingDone{};
  auto opened = open_wire_envelope(*context, payload);
  if (!opened) {
    // The sender metadata is checked last in the opening, on an event that
    // did authenticate: it counts as opened and is filed under its key.
    const OpenFailure& failure = opened.error();
    if (failure.reason == kInvalidSenderMetadata && failure.sender_key) {
      state.authenticated_decrypts.fetch_add(1);
      quarantine_incoming(state, *context, *failure.sender_key, payload, failure.reason);
    } else {
      state.decrypt_failures.fetch_add(1);
      quarantine_incoming(state, *context, kUnknownSenderKey, payload, failure.reason);
    }
    return IncomingDone{};
  }
  state.authenticated_decrypts.fetch_add(1);
  return OpenedDispatch(state, services, *context, payload, *opened).run();
}

HeldMessageVerdict replay_held_message(MessengerServiceState& state, std::vector<uint8_t> payload, int64_t peer_user_id,
                                       const IncomingServices& services) {
  auto context = active_secure_context(state);
  if (!context) return HeldMessageVerdict::held;
  auto opened = open_wire_envelope(*context, payload);
  // What never opened, or opened with sender metadata that no check can
  // pass, is nobody's to release.
  if (!opened || opened->event.sender_user_id != peer_user_id) return HeldMessageVerdict::other_sender;
  state.authenticated_decrypts.fetch_add(1);
  OpenedDispatch dispatch(state, services, *context, payload, *opened, true);
  (void)dispatch.run();
  return dispatch.refused() ? HeldMessageVerdict::held : HeldMessageVerdict::taken;
}

IncomingReplay::IncomingReplay(IncomingServices services) : services_(std::move(services)) {
  // No reply follows a released message, so none is decided: deciding one
  // would use up the sender's one automatic reply.
  services_.away_reply_text = [](MessengerServiceState&, int64_t) -> std::optional<std::string> {
    return std::nullopt;
  };
}

HeldMessageVerdict IncomingReplay::replay(MessengerServiceState& state, std::vector<uint8_t> payload,
                                          int64_t peer_user_id) {
  return replay_held_message(state, std::move(payload), peer_user_id, services_);
}

}  // namespace messenger
