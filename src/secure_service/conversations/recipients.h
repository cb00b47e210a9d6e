// conversations/: the road of a sent message above contacts and groups.
// The send of a message, a notice or a read receipt (message_sending.h),
// the recipients of a direct or group conversation (this file), the retry
// queue that hands a stored message over again until it is acknowledged,
// the read receipts sent and sent again (read_receipt_resend.h), and the
// direct and group views the page reads. Each hand-over goes through
// delivery/; what is kept per recipient are the delivery rows
// (delivery/delivery_state.h). It may call groups, contacts, the chat
// events, the history and the trust, the directory, delivery, the network
// service, the accounts, the service state, the store and the formats, never
// the inbox or the page actions (scripts/check-layers).
//
// The recipients of a conversation: the members of a group (and the one
// peer of any conversation), each with the routes it can be reached on now.
// There is no shared route: a sender seals one envelope for each recipient
// and hands it to that recipient's own private routes (delivery/,
// groups/member_delivery.h). Before it lists or resolves group members it
// reads the group's manifest record with force, so that the owner's
// published membership changes apply first.
//
// Nothing here writes the database; what is stored per recipient belongs
// to the callers. Members are handled one after another, each lookup
// awaited before the next. Database steps run on the blocking pool; no lock
// is held across an await, and the context cell and the discovery source
// cell are each locked alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/result.h"
#include "src/lumerk_service/network_service.h"
#include "src/secure_service/crypto/sealing.h"
#include "src/secure_service/formats/secure_event.h"
#include "src/secure_service/groups/member_delivery.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

// The discovery source group delivery records after listing members' routes.
inline constexpr std::string_view kGroupManifestRouteDiscoverySource = "LUMERK DHT GROUP MANIFEST";
inline constexpr std::string_view kGroupInactive = "This group is no longer active on this device.";
inline constexpr std::string_view kNoOtherGroupMembers = "Group has no other active members.";
inline constexpr std::string_view kNotActiveGroupRecipient =
    "Secure group recipient is no longer an active member of this group.";
inline constexpr std::string_view kUnsupportedConversationType = "Unsupported secure conversation type.";

// One resolved peer of a conversation: the name stored for it here, its
// key, and one private route per device of it that is reachable now (the
// list may be empty).
struct ConversationPeer {
  std::string username;
  int64_t user_id = 0;
  crypto::Key public_key{};
  std::vector<std::vector<uint8_t>> routes;
  bool operator==(const ConversationPeer&) const = default;
};

// The group's other active members in the members' order (owner first,
// then by name without regard to case), each with its routes; a member
// whose route lookup fails is kept with none. Fails with the manifest
// read's text, "This group is no longer active on this device.", the
// members reader's, the key text's ("Secure public key is invalid." for any
// member ends the whole call) or "Group has no other active members.". On
// success the discovery source becomes "LUMERK DHT GROUP MANIFEST".
lumerk::Awaitable<lumerk::Result<std::vector<ConversationPeer>, std::string>> group_recipients(
    std::shared_ptr<MessengerServiceState> state, NetworkService service, int64_t group_id);

// The peer `peer_user_id` of a "group" conversation (an active member of
// group `target_id`, after the forced manifest read, whether or not the
// group is still active here; a failed route lookup gives no routes) or of
// a "dm" conversation (the buddy gate, whose texts it passes on; the target
// is not used). Other types: "Unsupported secure conversation type.".
lumerk::Awaitable<lumerk::Result<ConversationPeer, std::string>> resolve_conversation_peer(
    std::shared_ptr<MessengerServiceState> state, NetworkService service, std::string conversation_type,
    int64_t target_id, int64_t peer_user_id);

}  // namespace messenger
