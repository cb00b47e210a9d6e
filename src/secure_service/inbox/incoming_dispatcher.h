// inbox/: the road of a received message. The incoming queue
// (inbox/incoming_queue.h) takes each app message from the network
// service's callback and hands it to the dispatcher here; the dispatcher passes a pairing transfer to the pairing
// receiver and applies every other event; the follow-ups (acknowledgement,
// away reply, proof response) go back out through delivery/. The inbox may
// call every folder below it (conversations, groups, contacts, the chat
// events, the history and the trust, the directory, delivery, the network
// service, the accounts, the service state, the store and the formats),
// never the page actions above it (scripts/check-layers).
//
// The incoming dispatcher: every app message that reaches this device's
// node. An identity-pairing transfer goes to the pairing receiver; anything
// else must be a wire envelope sealed for the signed-in identity. The
// dispatcher opens it, checks the sender (metadata, conversation, group
// membership or address, blocked state, pinned key, buddy state), applies
// the event and answers what the incoming callback has to follow up. What
// it refuses it files in the quarantine, from which a verification of the
// sender's safety code releases it again; nothing is ever sent from here.
//
// The quarantine is bounded per account: at most 256 rows whose sender key
// is unknown (payloads that never opened, which no verification releases)
// and 2,048 rows in all. An insert over a bound deletes the oldest rows of
// that class in the same transaction.
//
// Blocking: each database step opens its own connection to the history
// database, so concurrent dispatches meet only in the database. Lock order:
// the context cell, the typing cell and the cells the services touch, each
// taken alone for one copy, insert or removal; none is held across a
// database call or a service call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumerk_tools/result.h"
#include "src/secure_service/contacts/incoming_contact_requests.h"
#include "src/secure_service/conversations/group_views.h"
#include "src/secure_service/formats/group_manifest.h"
#include "src/secure_service/formats/secure_event.h"
#include "src/secure_service/groups/manifest_validation.h"
#include "src/secure_service/inbox/away_reply.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/trust/peer_trust.h"
#include "src/secure_service/trust/secure_proof.h"

namespace messenger {

// Bounds of the quarantine, per account.
inline constexpr int64_t kMaxUnknownQuarantineRows = 256;
inline constexpr int64_t kMaxQuarantineRows = 2048;
// How long a typing notice shows.
inline constexpr std::chrono::seconds kTypingLifetime{7};

inline constexpr std::string_view kInvalidConversationType = "Invalid conversation type.";
inline constexpr std::string_view kInvalidGroupNotice = "Incoming group manifest is invalid.";
inline constexpr std::string_view kGroupNoticeTargetMismatch =
    "Incoming group manifest target does not match its group ID.";
inline constexpr std::string_view kNotActiveGroupMember = "Sender is not an active member of this local group.";
inline constexpr std::string_view kAddressedToAnotherAccount = "Direct message was addressed to a different account.";
inline constexpr std::string_view kSenderNotPinned = "Sender identity is not pinned on this device yet.";
inline constexpr std::string_view kSenderNotBuddy = "Sender is not an accepted buddy.";

// --- What the dispatcher answers ---

// A buddy's transport-proof challenge, answered by the proof response.
struct ProofChallenge {
  std::string wire_id;
  std::string body;
  std::string sender_key;
  std::vector<uint8_t> reply_route;
  std::string payload_sha256;
  std::string plaintext_sha256;
  int64_t sender_user_id = 0;
  bool operator==(const ProofChallenge&) const = default;
};

// A message of a conversation was accepted.
struct IncomingDelivered {
  std::string conversation_type;  // "dm" or "group"
  std::string wire_id;            // the event to acknowledge; empty for a challenge
  std::optional<ProofChallenge> proof_challenge;
  std::optional<std::string> away_reply;
  int64_t conversation_id = 0;  // the buddy's user id ("dm") or the group id
  int64_t sender_user_id = 0;
  bool new_row = false;  // a new history row was stored: the user is alerted
  bool operator==(const IncomingDelivered&) const = default;
};

// A member asked to leave a group this device owns.
struct GroupLeaveRequested {
  int64_t group_id = 0;
  int64_t member_user_id = 0;
  bool operator==(const GroupLeaveRequested&) const = default;
};

// Nothing to follow up (also every refused message). An acknowledgement,
// a typing state or a deletion names the conversation whose window shows
// it, and so does a contact request or answer taken by the contacts, with
// `lists` set: the buddy list shows what it changed. The type is empty for
// everything else.
struct IncomingDone {
  std::string conversation_type;
  int64_t conversation_id = 0;
  bool lists = false;
  bool operator==(const IncomingDone&) const = default;
};

using IncomingOutcome = std::variant<IncomingDone, IncomingDelivered, GroupLeaveRequested>;

// --- The services the dispatcher calls beside its own module's ---

// The group, contact, away-reply and proof services of received events.
// A manifest goes to the group service's validation, the sender of any
// other group event to the group service's membership check, a contact
// control event to the contacts' handling and the away reply's decision to
// away_reply_text, and a proof response to the waiting transport proof it
// answers (accept_proof_response).
struct IncomingServices {
  // Checks the notice's manifest against its declared owner (the sender)
  // and applies it: true when applied, false when older than the local
  // state; a refusal's text is filed as the reason.
  std::function<lumerk::Result<bool, std::string>(MessengerServiceState&, std::string_view record_key,
                                                  const GroupManifest& manifest,
                                                  const std::optional<DeclaredGroupOwner>& declared_owner)>
      validate_group_manifest = &::messenger::validate_group_manifest;
  // Whether the group is present and the sender an active member of it.
  std::function<lumerk::Result<bool, std::string>(MessengerServiceState&, const SecureContext&, int64_t group_id,
                                                  int64_t sender_user_id)>
      read_group_sender_state = &::messenger::read_group_sender_state;
  // Applies a direct "contact_request", "contact_accept" or
  // "contact_decline": whether it consumed the event.
  std::function<lumerk::Result<bool, std::string>(MessengerServiceState&, const SecureContext&,
                                                  std::string_view sender_public_key, const SecureEvent& event)>
      handle_contact_control = &::messenger::handle_contact_control;
  // The automatic away reply due to a sender of a newly stored direct
  // message, if any.
  std::function<std::optional<std::string>(MessengerServiceState&, int64_t sender_user_id)> away_reply_text =
      &::messenger::away_reply_text;
  // Records a "proof_response" from the sender in the waiting proof it
  // names.
  std::function<void(MessengerServiceState&, int64_t sender_user_id, const SecureEvent& event)> record_proof_response =
      &::messenger::accept_proof_response;
};

// Handles the bytes of one received app message. Never fails: every
// problem ends as IncomingDone after the payload was filed, logged or
// dropped.
IncomingOutcome dispatch_incoming_app_message(MessengerServiceState& state, std::vector<uint8_t> payload,
                                              const IncomingServices& services = IncomingServices{});

// Files the payload, as received, under the sender key text with the
// reason and the current time, and trims the account's rows to the
// quarantine's bounds, in one transaction. A failure is one line on standard
// error, kQuarantineFailed and the cause: the row is then lost.
inline constexpr std::string_view kQuarantineFailed = "[Secure] incoming quarantine failure: ";
void quarantine_incoming(MessengerServiceState& state, const SecureContext& context, std::string_view sender_key,
                         std::span<const uint8_t> payload, std::string_view reason);

// Offers a held message again: other_sender unless it opens as sent by
// `peer_user_id`; then every check runs again, with nothing filed: held
// when one refuses it (its row stays as it is), taken otherwise (stored,
// applied, or dropped for good, as a blocked sender's).
HeldMessageVerdict replay_held_message(MessengerServiceState& state, std::vector<uint8_t> payload, int64_t peer_user_id,
                                       const IncomingServices& services = IncomingServices{});

// The replay the inbox hands down to a verification, through which it
// re-offers the peer's held messages: replay_held_message with `services`.
// What a release dispatches starts no follow-up, so it decides no automatic
// away reply either.
class IncomingReplay final : public HeldMessageReplay {
 public:
  explicit IncomingReplay(IncomingServices services = IncomingServices{});
  HeldMessageVerdict replay(MessengerServiceState& state, std::vector<uint8_t> payload, int64_t peer_user_id) override;

 private:
  IncomingServices services_;
};

}  // namespace messenger
