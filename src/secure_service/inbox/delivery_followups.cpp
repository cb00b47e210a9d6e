#include "src/secure_service/inbox/delivery_followups.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "lumerk_tools/spawn.h"
#include "src/lumerk_service/network_service.h"
#include "src/program_log/program_log.h"
#include "src/secure_service/accounts/presence/presence.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/conversations/message_sending.h"
#include "src/secure_service/conversations/recipients.h"
#include "src/secure_service/delivery/peer_delivery.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/event_skeleton.h"
#include "src/secure_service/formats/text.h"
#include "src/secure_service/history/local_history.h"
#include "src/secure_service/inbox/incoming_dispatcher.h"

namespace messenger {
namespace {

using lumerk::err;
using Step = lumerk::Result<void, std::string>;

// Seals `event` for the peer's key and hands it to the peer's routes: the
// sealing's or the hand-over's text.
lumerk::Awaitable<Step> deliver_followup(const SecureContext& context, ConversationPeer peer, SecureEvent event,
                                         NetworkService network) {
  auto delivering =
      seal_and_deliver(context, peer.public_key, std::move(peer.routes), std::move(event), std::move(network));
  HandOver handed = co_await std::move(delivering);
  Step outcome;
  if (!handed) outcome = err(std::move(handed.error().text));
  co_return outcome;
}

lumerk::Awaitable<Step> send_delivery_ack(std::shared_ptr<MessengerServiceState> state, NetworkService network,
                                          IncomingDelivered delivered) {
  lumerk::Result<SecureContext, std::string> context = sending_identity(*state);
  Step outcome;
  if (!context) {
    outcome = err(std::move(context.error()));
  } else {
    auto resolving = resolve_conversation_peer(state, network, delivered.conversation_type, delivered.conversation_id,
                                               delivered.sender_user_id);
    lumerk::Result<ConversationPeer, std::string> peer = co_await std::move(resolving);
    if (!peer) {
      outcome = err(std::move(peer.error()));
    } else if (peer->routes.empty()) {
      outcome = err(std::string(kSenderHasNoAckRoute));
    } else {
      const int64_t target_id = delivered.conversation_type == kConversationDm ? delivered.sender_user_id
                                                                               : delivered.conversation_id;
      SecureEvent ack = new_ack_event(*context, delivered.conversation_type, target_id, std::move(delivered.wire_id));
      auto sending = deliver_followup(*context, std::move(*peer), std::move(ack), std::move(network));
      outcome = co_await std::move(sending);
    }
  }
  co_return outcome;
}

lumerk::Awaitable<Step> send_away_reply(std::shared_ptr<MessengerServiceState> state, NetworkService network,
                                        std::string text, int64_t buddy_user_id) {
  lumerk::Result<SecureContext, std::string> context = sending_identity(*state);
  Step outcome;
  if (!context) {
    outcome = err(std::move(context.error()));
  } else {
    // A direct conversation's peer is the buddy gate's answer.
    auto checking =
        resolve_conversation_peer(state, network, std::string(kConversationDm), buddy_user_id, buddy_user_id);
    lumerk::Result<ConversationPeer, std::string> buddy = co_await std::move(checking);
    if (!buddy) {
      outcome = err(std::move(buddy.error()));
    } else {
      SecureEvent reply = new_away_reply_event(*context, buddy_user_id, std::move(text));
      auto storing = lumerk::run_blocking("automatic away reply", [state, context = *context, reply, buddy_user_id] {
        return store_local_message(*state, context, reply, buddy_user_id, true);
      });
      lumerk::Result<StoredLocalMessage, std::string> stored = co_await std::move(storing);
      if (!stored) {
        outcome = err(std::move(stored.error()));
      } else {
        auto sending = deliver_followup(*context, std::move(*buddy), std::move(reply), std::move(network));
        outcome = co_await std::move(sending);
      }
    }
  }
  co_return outcome;
}

// The challenger's key text as 32 bytes (the parser checks the length).
lumerk::Result<crypto::Key, std::string> challenger_key(std::string_view text) {
  auto bytes = parse_secure_public_key(text);
  if (!bytes) return err(std::move(bytes.error()));
  crypto::Key key{};
  std::copy_n(bytes->begin(), key.size(), key.begin());
  return key;
}

lumerk::Awaitable<Step> send_proof_response(std::shared_ptr<MessengerServiceState> state, NetworkService network,
                                            ProofChallenge challenge) {
  lumerk::Result<SecureContext, std::string> context = sending_identity(*state);
  lumerk::Result<crypto::Key, std::string> key = err(std::string());
  if (context) key = challenger_key(challenge.sender_key);
  lumerk::Result<std::vector<uint8_t>, std::string> envelope = err(std::string());
  if (context && key) {
    SecureEvent response = new_event_skeleton(context->user_id, context->username, event_kind::kProofResponse,
                                              kConversationDm, challenge.sender_user_id);
    response.body = std::move(challenge.body);
    response.proof_for = std::move(challenge.wire_id);
    response.proof_payload_hash = std::move(challenge.payload_sha256);
    response.proof_plaintext_hash = std::move(challenge.plaintext_sha256);
    envelope = seal_for_peer(*context, *key, response);
  }
  Step outcome;
  if (!context) {
    outcome = err(std::move(context.error()));
  } else if (!key) {
    outcome = err(std::move(key.error()));
  } else if (!envelope) {
    outcome = err(std::move(envelope.error()));
  } else {
    // The answer goes back over the route the challenge came with.
    auto sending = network.send_app_message(std::move(challenge.reply_route), std::move(*envelope));
    lumerk::Result<void, NetworkError> sent = co_await std::move(sending);
    if (!sent) outcome = err(std::move(sent.error().text));
  }
  co_return outcome;
}

void log_failure(std::string_view prefix, const Step& step) {
  if (!step) write_error_line(std::string(prefix) + step.error());
}

}  // namespace

SecureEvent new_ack_event(const SecureContext& context, std::string_view conversation_type, int64_t target_id,
                          std::string ack_for) {
  SecureEvent event =
      new_event_skeleton(context.user_id, context.username, event_kind::kAck, conversation_type, target_id);
  event.ack_for = std::move(ack_for);
  return event;
}

lumerk::Awaitable<void> delivery_ack_task(std::shared_ptr<MessengerServiceState> state, NetworkService network,
                                          IncomingDelivered delivered) {
  if (!delivered.wire_id.empty()) {
    auto sending = send_delivery_ack(std::move(state), std::move(network), std::move(delivered));
    Step sent = co_await std::move(sending);
    log_failure(kDeliveryAckFailed, sent);
  }
}

lumerk::Awaitable<void> away_reply_task(std::shared_ptr<MessengerServiceState> state, NetworkService network,
                                        std::string text, int64_t buddy_user_id) {
  std::string trimmed(trim_white_space(text));
  if (!trimmed.empty()) {
    auto sending = send_away_reply(std::move(state), std::move(network), std::move(trimmed), buddy_user_id);
    Step sent = co_await std::move(sending);
    log_failure(kAwayReplyFailed, sent);
  }
}

lumerk::Awaitable<void> proof_response_task(std::shared_ptr<MessengerServiceState> state, NetworkService network,
                                            ProofChallenge challenge) {
  auto sending = send_proof_response(std::move(state), std::move(network), std::move(challenge));
  Step sent = co_await std::move(sending);
  log_failure(kProofResponseFailed, sent);
}

}  // namespace messenger
