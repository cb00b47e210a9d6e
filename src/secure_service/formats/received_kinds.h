// The received event kinds, in one table: each kind's name, the rule it
// must meet on arrival, the step that applies it and the follow-up the
// dispatch answers. check_event_kind (formats/secure_event.h) reads the
// arrival rules, the incoming dispatcher (inbox/incoming_dispatcher.cpp) the
// route, the steps and the follow-ups, the contacts
// (contacts/incoming_contact_requests.cpp) a contact control's step. A new
// kind is one row here and, when no step fits, one more step and its
// handler in the dispatcher (or, for a contact control, in the contacts).
// No locks.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "src/secure_service/formats/secure_event.h"

namespace messenger {

// How the dispatch reaches the kind's step. A direct contact control is
// offered to the contacts first, which may consume it; a group's manifest
// notice is validated by the group service before any membership check.
enum class ReceivedRoute : uint8_t { Checked, ContactControl, GroupNotice };

// What the dispatcher does with an accepted event (its handlers in
// inbox/incoming_dispatcher.cpp).
enum class ApplyStep : uint8_t {
  None,                 // nothing to apply: the follow-up is all
  SaveDeliveryAck,      // the acknowledged message marked delivered
  SaveReadReceipt,      // the acknowledged message marked read
  RecordTyping,         // the sender's typing state shown or cleared
  DeleteReceived,       // the sender's own received message deleted
  StoreMessage,         // stored in the history with its validated format
  StoreAwayReply,       // stored in the history, without format
  RecordProofResponse,  // handed to the waiting transport proof it answers
};

// What the dispatch answers once the step is applied.
enum class FollowUp : uint8_t {
  None,                      // nothing follows
  ShownChange,               // the conversation's window shows the change
  Acknowledge,               // acknowledged by its wire id
  AcknowledgeWithAwayReply,  // acknowledged, and an away reply decided for a new direct row
  AnswerProof,               // the transport-proof challenge answered
  LeaveRequest,              // the member's leave handed to the group's owner
};

// Which of the contacts' handlers takes a direct contact control: set on
// every row of the ContactControl route and on no other (the table's
// compile-time check).
enum class ContactStep : uint8_t {
  None,     // not a contact control
  Request,  // a contact request saved, pending or accepted at once
  Accept,   // the own request accepted: the sender becomes a buddy
  Decline,  // the own request declined: it is cleared
};

struct ReceivedKind {
  std::string_view name;
  EventKindCheck (*arrival)(const SecureEvent& event);
  ReceivedRoute route = ReceivedRoute::Checked;
  ApplyStep apply = ApplyStep::None;
  FollowUp follow_up = FollowUp::None;
  ContactStep contact = ContactStep::None;
};

// Every kind a receiver acts on; any other kind is dropped.
std::span<const ReceivedKind> received_kinds();
// The row of `kind`, or null.
const ReceivedKind* find_received_kind(std::string_view kind);

}  // namespace messenger
