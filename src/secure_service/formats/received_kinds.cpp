#include "src/secure_service/formats/received_kinds.h"

#include <array>
#include <utility>

#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/text.h"

namespace messenger {
namespace {

EventKindCheck accept_if(bool ok) { return EventKindCheck{ok ? EventVerdict::Accept : EventVerdict::Drop, {}, {}}; }
bool is_dm(const SecureEvent& e) { return e.conversation_type == kConversationDm; }

EventKindCheck message_arrival(const SecureEvent& e) {
  if (char_count(e.body) > kMaxEventBodyChars) return accept_if(false);
  auto format = validate_message_format(e.body, e.format);
  if (!format) return EventKindCheck{EventVerdict::Refuse, std::move(format.error()), {}};
  return EventKindCheck{EventVerdict::Accept, {}, std::move(*format)};
}
EventKindCheck away_reply_arrival(const SecureEvent& e) {
  return accept_if(is_dm(e) && char_count(e.body) <= kMaxEventBodyChars);
}
// The contact kinds and "group_manifest": their payload handlers make their
// own checks.
EventKindCheck always(const SecureEvent&) { return accept_if(true); }
EventKindCheck delete_arrival(const SecureEvent& e) { return accept_if(!e.delete_id.empty()); }
EventKindCheck acknowledgement_arrival(const SecureEvent& e) { return accept_if(!e.ack_for.empty()); }
EventKindCheck leave_request_arrival(const SecureEvent& e) {
  return accept_if(e.conversation_type == kConversationGroup);
}
EventKindCheck proof_challenge_arrival(const SecureEvent& e) {
  auto route = decode_base64(e.reply_route);
  return accept_if(is_dm(e) && !e.body.empty() && route && !route->empty());
}
EventKindCheck proof_response_arrival(const SecureEvent& e) { return accept_if(is_dm(e) && !e.proof_for.empty()); }

namespace k = event_kind;
using R = ReceivedRoute;
using S = ApplyStep;
using F = FollowUp;
using C = ContactStep;

// name, arrival rule, route, apply step, follow-up, contact step
constexpr std::array kReceivedKinds{
    ReceivedKind{k::kMessage, message_arrival, R::Checked, S::StoreMessage, F::AcknowledgeWithAwayReply},
    ReceivedKind{k::kAwayReply, away_reply_arrival, R::Checked, S::StoreAwayReply, F::Acknowledge},
    ReceivedKind{k::kTyping, always, R::Checked, S::RecordTyping, F::ShownChange},
    ReceivedKind{k::kDelete, delete_arrival, R::Checked, S::DeleteReceived, F::ShownChange},
    ReceivedKind{k::kAck, acknowledgement_arrival, R::Checked, S::SaveDeliveryAck, F::ShownChange},
    // Acknowledged like a message, so that the reader's device lets go of
    // the receipt only once it has arrived.
    ReceivedKind{k::kRead, acknowledgement_arrival, R::Checked, S::SaveReadReceipt, F::Acknowledge},
    ReceivedKind{k::kContactRequest, always, R::ContactControl, S::None, F::None, C::Request},
    ReceivedKind{k::kContactAccept, always, R::ContactControl, S::None, F::None, C::Accept},
    ReceivedKind{k::kContactDecline, always, R::ContactControl, S::None, F::None, C::Decline},
    ReceivedKind{k::kGroupManifest, always, R::GroupNotice, S::None, F::None},
    ReceivedKind{k::kGroupLeaveRequest, leave_request_arrival, R::Checked, S::None, F::LeaveRequest},
    ReceivedKind{k::kProofChallenge, proof_challenge_arrival, R::Checked, S::None, F::AnswerProof},
    ReceivedKind{k::kProofResponse, proof_response_arrival, R::Checked, S::RecordProofResponse, F::None},
};

// A contact control without its contacts' step would be answered "not
// consumed" and go on as a checked event that nothing applies.
constexpr bool contact_steps_match_routes() {
  for (const ReceivedKind& row : kReceivedKinds)
    if ((row.route == R::ContactControl) != (row.contact != C::None)) return false;
  return true;
}
static_assert(contact_steps_match_routes(), "every contact control row, and only those, names its ContactStep");

}  // namespace

std::span<const ReceivedKind> received_kinds() { return kReceivedKinds; }

const ReceivedKind* find_received_kind(std::string_view kind) {
  for (const ReceivedKind& row : kReceivedKinds)
    if (row.name == kind) return &row;
  return nullptr;
}

EventKindCheck check_event_kind(const SecureEvent& event) {
  const ReceivedKind* row = find_received_kind(event.kind);
  return row ? row->arrival(event) : EventKindCheck{EventVerdict::Drop, {}, {}};
}

}  // namespace messenger
