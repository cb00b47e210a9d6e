#include "src/secure_service/conversations/message_sending.h"

#include <algorithm>
#include <utility>

#include "lumerk_tools/outcome_slot.h"
#include "lumerk_tools/spawn.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/chat_events/chat_events.h"
#include "src/secure_service/delivery/delivery_attempts.h"
#include "src/secure_service/delivery/delivery_state.h"
#include "src/secure_service/delivery/peer_delivery.h"
#include "src/secure_service/history/local_history.h"

// The names of this file stay apart from the other files of the library,
// which a unity build compiles with it.
namespace messenger::message_sending_impl {
namespace {

using lumerk::err;

// The event stored as the account's own message of the conversation, with
// one delivery row per recipient: its seq. Blocking.
lumerk::Result<int64_t, std::string> store_own_message(MessengerServiceState& state, const SecureContext& context,
                                                       const SecureEvent& event,
                                                       const std::vector<int64_t>& recipients) {
  auto stored = store_local_message(state, context, event, event.target_id, true);
  if (!stored) return err(std::move(stored.error()));
  for (int64_t recipient : recipients) {
    auto tracked = init_delivery_tracking(state, context, event.wire_id, recipient);
    if (!tracked) return err(std::move(tracked.error()));
  }
  return stored->seq;
}

// One hand-over of the event to the recipient: none when the network took
// it, else the hand-over's failure (a recipient without a route is not
// reachable). Only a sealing failure is an error.
lumerk::Awaitable<lumerk::Result<std::optional<std::string>, std::string>> hand_over(SecureContext context,
                                                                                     ConversationPeer recipient,
                                                                                     SecureEvent event,
                                                                                     NetworkService network) {
  auto delivering = seal_and_deliver(std::move(context), recipient.public_key, std::move(recipient.routes),
                                     std::move(event), std::move(network));
  HandOver handed = co_await std::move(delivering);
  lumerk::Result<std::optional<std::string>, std::string> outcome = std::optional<std::string>();
  if (!handed && handed.error().unsealed) {
    outcome = err(std::move(handed.error().text));
  } else if (!handed) {
    outcome = std::optional<std::string>(std::move(handed.error().text));
  }
  co_return outcome;
}

// The recipients a notice of the conversation goes to; none when they
// cannot be found or the type is neither "dm" nor "group".
lumerk::Awaitable<std::vector<ConversationPeer>> notice_recipients(std::shared_ptr<MessengerServiceState> state,
                                                                   NetworkService network, std::string type,
                                                                   int64_t target_id) {
  std::vector<ConversationPeer> recipients;
  if (type == kConversationGroup) {
    auto listing = group_recipients(state, network, target_id);
    lumerk::Result<std::vector<ConversationPeer>, std::string> listed = co_await std::move(listing);
    if (listed) recipients = std::move(*listed);
  } else if (type == kConversationDm) {
    auto resolving = resolve_conversation_peer(state, network, type, target_id, target_id);
    lumerk::Result<ConversationPeer, std::string> buddy = co_await std::move(resolving);
    if (buddy) recipients.push_back(std::move(*buddy));
  }
  co_return recipients;
}

// The buddy the buddy gate passed as the one recipient of a direct message.
ConversationPeer buddy_recipient(int64_t peer_user_id, BuddyRoute& buddy) {
  ConversationPeer peer;
  peer.username = buddy.username;
  peer.user_id = peer_user_id;
  // The buddy gate hands over a key it has read as 32 bytes.
  std::copy_n(buddy.public_key.begin(), std::min(buddy.public_key.size(), peer.public_key.size()),
              peer.public_key.begin());
  peer.routes = std::move(buddy.routes);
  return peer;
}

}  // namespace
}  // namespace messenger::message_sending_impl

namespace messenger {

lumerk::Result<SecureContext, std::string> sending_identity(MessengerServiceState& state) {
  auto context = active_secure_context(state);
  if (!context) return lumerk::err(std::move(context.error()));
  auto keys = identity_unavailable_error(*context);
  if (!keys) return lumerk::err(std::move(keys.error()));
  return std::move(*context);
}

lumerk::Awaitable<lumerk::Result<SentMessage, std::string>> send_message(
    std::shared_ptr<MessengerServiceState> state, NetworkService network, OutgoingMessage message,
    std::string conversation_type, int64_t target_id, std::vector<ConversationPeer> recipients) {
  const SecureContext& context = message.context;
  const SecureEvent event =
      new_message_event(context, conversation_type, target_id, std::move(message.text), std::move(message.format));
  std::vector<int64_t> recipient_ids;
  for (const ConversationPeer& r : recipients) recipient_ids.push_back(r.user_id);
  auto storing = lumerk::run_blocking("own message", [state, context, event, recipient_ids] {
    return message_sending_impl::store_own_message(*state, context, event, recipient_ids);
  });
  lumerk::Result<int64_t, std::string> seq = co_await std::move(storing);
  lumerk::OutcomeSlot<lumerk::Result<SentMessage, std::string>> outcome;
  if (!seq) {
    outcome = lumerk::err(std::move(seq.error()));
  } else {
    std::optional<std::string> failure;
    for (ConversationPeer& recipient : recipients) {
      const int64_t recipient_id = recipient.user_id;
      auto handing = message_sending_impl::hand_over(context, std::move(recipient), event, network);
      lumerk::Result<std::optional<std::string>, std::string> missed = co_await std::move(handing);
      if (!missed) {
        failure = std::move(missed.error());
        break;
      }
      auto recording = lumerk::run_blocking(
          "secure delivery attempt", [state, context, wire_id = event.wire_id, recipient_id, error = *missed] {
            return record_delivery_attempt(*state, context, wire_id, recipient_id, !error, error);
          });
      lumerk::Result<void, std::string> recorded = co_await std::move(recording);
      if (!recorded) {
        failure = std::move(recorded.error());
        break;
      }
    }
    if (failure) {
      outcome = lumerk::err(std::move(*failure));
    } else {
      outcome = SentMessage{*seq, event.wire_id};
    }
  }
  co_return std::move(outcome).take();
}

lumerk::Awaitable<lumerk::Result<SentDirectMessage, RouteFailure>> send_direct_message(
    std::shared_ptr<MessengerServiceState> state, NetworkService network, OutgoingMessage message,
    int64_t peer_user_id) {
  lumerk::OutcomeSlot<lumerk::Result<SentDirectMessage, RouteFailure>> outcome;
  auto checking = check_buddy(state, network, peer_user_id);
  lumerk::Result<BuddyRoute, RouteFailure> buddy = co_await std::move(checking);
  if (!buddy) {
    outcome = lumerk::err(std::move(buddy.error()));
  } else {
    std::vector<ConversationPeer> recipients;
    recipients.push_back(message_sending_impl::buddy_recipient(peer_user_id, *buddy));
    auto sending = send_message(state, network, std::move(message), std::string(kConversationDm), peer_user_id,
                                std::move(recipients));
    lumerk::Result<SentMessage, std::string> sent = co_await std::move(sending);
    if (!sent) {
      outcome = lumerk::err(RouteFailure(std::move(sent.error())));
    } else {
      outcome =
          SentDirectMessage{std::move(*sent), std::move(buddy->route_discovery_source), buddy->rendezvous_records};
    }
  }
  co_return std::move(outcome).take();
}

lumerk::Awaitable<lumerk::Result<SentMessage, std::string>> send_group_message(
    std::shared_ptr<MessengerServiceState> state, NetworkService network, OutgoingMessage message, int64_t group_id) {
  lumerk::OutcomeSlot<lumerk::Result<SentMessage, std::string>> outcome;
  auto listing = group_recipients(state, network, group_id);
  lumerk::Result<std::vector<ConversationPeer>, std::string> recipients = co_await std::move(listing);
  if (!recipients) {
    outcome = lumerk::err(std::move(recipients.error()));
  } else {
    auto sending = send_message(state, network, std::move(message), std::string(kConversationGroup), group_id,
                                std::move(*recipients));
    outcome = co_await std::move(sending);
  }
  co_return std::move(outcome).take();
}

lumerk::Awaitable<lumerk::Result<void, std::string>> send_conversation_notice(
    std::shared_ptr<MessengerServiceState> state, NetworkService network, SecureContext context,
    std::string conversation_type, int64_t target_id, SecureEvent event) {
  auto finding = message_sending_impl::notice_recipients(state, network, std::move(conversation_type), target_id);
  std::vector<ConversationPeer> recipients = co_await std::move(finding);
  lumerk::Result<void, std::string> outcome;
  for (ConversationPeer& peer : recipients) {
    if (peer.routes.empty()) continue;
    auto sending = seal_and_deliver(context, peer.public_key, std::move(peer.routes), event, network);
    // A notice is sent once: whether it was handed over does not matter.
    HandOver sent = co_await std::move(sending);
    if (!sent && sent.error().unsealed) {
      outcome = lumerk::err(std::move(sent.error().text));
      break;
    }
  }
  co_return outcome;
}

}  // namespace messenger
