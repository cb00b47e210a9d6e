// The follow-up work of a received message, each piece one background task
// that the incoming callback starts detached and that makes one attempt:
// the delivery acknowledgement to the message's sender, the automatic away
// reply to a buddy, and the answer to a transport-proof challenge. None is
// retried and none writes a delivery row; a failure is one line on
// standard error with the task's prefix.
//
// The acknowledgement goes to the sender's routes as the conversation's
// peer resolution finds them through the sender's rendezvous records; only
// the proof response goes to a reply route carried by the message (the
// challenge's), sent there once and nowhere else.
//
// Each task takes its own copy of the signed-in identity and opens its own
// connections; no lock or connection is held across an await. The
// away-replied set is tested and changed in one step under its lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lumerk_tools/asio.h"
#include "src/secure_service/formats/secure_event.h"
#include "src/secure_service/inbox/away_reply.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

struct NetworkService;
struct IncomingDelivered;
struct ProofChallenge;

inline constexpr std::string_view kDeliveryAckFailed = "[Secure] delivery ACK pending/failed: ";
inline constexpr std::string_view kAwayReplyFailed = "[Secure] automatic away reply pending/failed: ";
inline constexpr std::string_view kProofResponseFailed = "[Secure] proof response failed: ";
inline constexpr std::string_view kSenderHasNoAckRoute =
    "Sender has no active Lumerk route for delivery acknowledgement.";
// A new "ack" event of the context's identity for the message `ack_for`
// of the conversation `conversation_type`/`target_id` (the sender's user id
// for "dm", the group id for "group").
SecureEvent new_ack_event(const SecureContext& context, std::string_view conversation_type, int64_t target_id,
                          std::string ack_for);

// Acknowledges the delivered message's wire id to its sender (nothing when
// the wire id is empty): resolved as the peer of its conversation, sealed
// for the sender's key and handed to the sender's routes.
lumerk::Awaitable<void> delivery_ack_task(std::shared_ptr<MessengerServiceState> state, NetworkService network,
                                          IncomingDelivered delivered);

// Sends `text`, trimmed (nothing when blank), to the buddy as an automatic
// away reply after the buddy gate, stored first as the user's own message
// of the conversation without a delivery row.
lumerk::Awaitable<void> away_reply_task(std::shared_ptr<MessengerServiceState> state, NetworkService network,
                                        std::string text, int64_t buddy_user_id);

// Answers the challenge with a "proof_response" sealed for the challenger's
// key, sent once over the challenge's reply route; nothing is stored.
lumerk::Awaitable<void> proof_response_task(std::shared_ptr<MessengerServiceState> state, NetworkService network,
                                            ProofChallenge challenge);

}  // namespace messenger
