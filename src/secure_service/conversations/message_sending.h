// The send of a conversation's events: a text message to a buddy or to
// every other member of a group, and a notice (typing, deletion) to the
// conversation's recipients.
//
// A message is built, stored encrypted with one delivery row per
// recipient, sealed and handed to each recipient's routes once
// (delivery/); the first attempt is recorded and the retry queue makes the
// later ones until the recipient acknowledges. A failed hand-over never
// fails the send; a failure to record it does. A notice is sent once per
// recipient and never retried.
//
// Database steps run on the blocking pool, each on its own connection; the
// context cell is locked alone, and no lock is held across an await.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/result.h"
#include "src/lumerk_service/network_service.h"
#include "src/secure_service/contacts/buddy_list.h"
#include "src/secure_service/conversations/recipients.h"
#include "src/secure_service/formats/message_format.h"
#include "src/secure_service/formats/secure_event.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

// The signed-in identity, whose key pair is on this device: the context's
// text, or the identity's when its keys are not here.
lumerk::Result<SecureContext, std::string> sending_identity(MessengerServiceState& state);

// A message to send: its checked text and format, and the identity that
// sends it (sending_identity).
struct OutgoingMessage {
  std::string text;
  std::optional<MessageFormat> format;
  SecureContext context;
};

// A message stored and handed over: its seq in the local history and its
// wire id.
struct SentMessage {
  int64_t seq = 0;
  std::string wire_id;
};

// Builds the message of the conversation, stores it with its delivery rows,
// and hands it to each recipient in turn, recording each first attempt.
// Fails at the first failure of storing, sealing or recording; what was
// stored stays for the retry queue.
lumerk::Awaitable<lumerk::Result<SentMessage, std::string>> send_message(
    std::shared_ptr<MessengerServiceState> state, NetworkService network, OutgoingMessage message,
    std::string conversation_type, int64_t target_id, std::vector<ConversationPeer> recipients);

// A direct message sent, with how the buddy's routes were found.
struct SentDirectMessage {
  SentMessage sent;
  std::string route_discovery_source;
  uint64_t rendezvous_records = 0;
};

// The buddy gate (contacts/buddy_list.h), then send_message to the buddy
// alone: the gate's texts (with the route lookup's kind) or send_message's.
lumerk::Awaitable<lumerk::Result<SentDirectMessage, RouteFailure>> send_direct_message(
    std::shared_ptr<MessengerServiceState> state, NetworkService network, OutgoingMessage message,
    int64_t peer_user_id);

// The group's other active members (group_recipients), then send_message
// to each: the listing's texts or send_message's.
lumerk::Awaitable<lumerk::Result<SentMessage, std::string>> send_group_message(
    std::shared_ptr<MessengerServiceState> state, NetworkService network, OutgoingMessage message, int64_t group_id);

// Seals `event` for each recipient of the conversation and hands it over
// once: a group's recipients that have a route, a direct conversation's
// buddy when the buddy gate passes and it has a route, nobody for any other
// type or when the recipients cannot be found. Only a sealing failure
// fails (and stops) it.
lumerk::Awaitable<lumerk::Result<void, std::string>> send_conversation_notice(
    std::shared_ptr<MessengerServiceState> state, NetworkService network, SecureContext context,
    std::string conversation_type, int64_t target_id, SecureEvent event);

}  // namespace messenger
