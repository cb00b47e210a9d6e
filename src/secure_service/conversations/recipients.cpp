#include "src/secure_service/conversations/recipients.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "lumerk_tools/outcome_slot.h"
#include "lumerk_tools/spawn.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/contacts/buddy_list.h"
#include "src/secure_service/delivery/peer_delivery.h"
#include "src/secure_service/directory/peer_lookup.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/groups/local_groups.h"
#include "src/secure_service/groups/manifest_record.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/read_receipt_rows.h"

namespace messenger {
namespace {

using lumerk::err;
using Bytes = std::vector<uint8_t>;

// The signed-in account and the active members of a group active here.
struct ActiveGroupMembers {
  int64_t account = 0;
  std::vector<LocalGroupMember> members;
};

lumerk::Result<ActiveGroupMembers, std::string> active_group_members(MessengerServiceState& state, int64_t group_id) {
  auto context = active_secure_context(state);
  if (!context) return err(std::move(context.error()));
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  auto group = read_group_state(**connection, context->user_id, group_id);
  if (!group) return err(std::move(group.error()));
  if (group->deleted || group->left_locally) return err(std::string(kGroupInactive));
  auto members = read_group_members(**connection, context->user_id, group_id);
  if (!members) return err(std::move(members.error()));
  return ActiveGroupMembers{context->user_id, std::move(*members)};
}

// The active member `peer_user_id` of the group, whatever the group's flags.
lumerk::Result<LocalGroupMember, std::string> active_member(MessengerServiceState& state, int64_t group_id,
                                                            int64_t peer_user_id) {
  auto members = read_group_members(state, group_id);
  if (!members) return err(std::move(members.error()));
  for (LocalGroupMember& member : *members)
    if (member.peer_user_id == peer_user_id) return std::move(member);
  return err(std::string(kNotActiveGroupRecipient));
}

// The member's routes; none when the lookup fails.
lumerk::Awaitable<std::vector<Bytes>> member_routes(std::shared_ptr<MessengerServiceState> state,
                                                    NetworkService service, int64_t user_id, std::string key_text) {
  auto looking = lookup_peer_rendezvous(std::move(state), std::move(service), user_id, std::move(key_text));
  lumerk::Result<PeerRendezvousRoutes, RouteFailure> found = co_await std::move(looking);
  std::vector<Bytes> routes;
  if (found) routes = std::move(found->routes);
  co_return routes;
}

// An active member of a group as a peer, after the forced manifest read.
lumerk::Awaitable<lumerk::Result<ConversationPeer, std::string>> resolve_group_member(
    std::shared_ptr<MessengerServiceState> state, NetworkService service, int64_t group_id, int64_t peer_user_id) {
  auto refreshing = read_group_manifest(state, service, group_id, true);
  lumerk::Result<void, std::string> refreshed = co_await std::move(refreshing);
  lumerk::OutcomeSlot<lumerk::Result<ConversationPeer, std::string>> outcome;
  if (!refreshed) {
    outcome = err(std::move(refreshed.error()));
  } else {
    auto finding = lumerk::run_blocking(
        "group member", [state, group_id, peer_user_id] { return active_member(*state, group_id, peer_user_id); });
    lumerk::Result<LocalGroupMember, std::string> member = co_await std::move(finding);
    lumerk::Result<crypto::Key, std::string> key = err(std::string());
    if (member) key = peer_key_from_text(member->public_key);
    if (!member) {
      outcome = err(std::move(member.error()));
    } else if (!key) {
      outcome = err(std::move(key.error()));
    } else {
      auto looking = member_routes(state, service, peer_user_id, member->public_key);
      std::vector<Bytes> routes = co_await std::move(looking);
      outcome = ConversationPeer{std::move(member->username), peer_user_id, *key, std::move(routes)};
    }
  }
  co_return std::move(outcome).take();
}

// A buddy as a peer, through the buddy gate.
lumerk::Awaitable<lumerk::Result<ConversationPeer, std::string>> resolve_buddy(
    std::shared_ptr<MessengerServiceState> state, NetworkService service, int64_t peer_user_id) {
  auto checking = check_buddy(std::move(state), std::move(service), peer_user_id);
  lumerk::Result<BuddyRoute, RouteFailure> buddy = co_await std::move(checking);
  lumerk::OutcomeSlot<lumerk::Result<ConversationPeer, std::string>> outcome;
  if (!buddy) {
    outcome = err(std::move(buddy.error().text));
  } else {
    lumerk::Result<crypto::Key, std::string> key = peer_key_from_bytes(buddy->public_key);
    if (!key) {
      outcome = err(std::move(key.error()));
    } else {
      outcome = ConversationPeer{std::move(buddy->username), peer_user_id, *key, std::move(buddy->routes)};
    }
  }
  co_return std::move(outcome).take();
}

}  // namespace

lumerk::Awaitable<lumerk::Result<std::vector<ConversationPeer>, std::string>> group_recipients(
    std::shared_ptr<MessengerServiceState> state, NetworkService service, int64_t group_id) {
  auto refreshing = read_group_manifest(state, service, group_id, true);
  lumerk::Result<void, std::string> refreshed = co_await std::move(refreshing);
  lumerk::OutcomeSlot<lumerk::Result<std::vector<ConversationPeer>, std::string>> outcome;
  if (!refreshed) {
    outcome = err(std::move(refreshed.error()));
  } else {
    auto reading =
        lumerk::run_blocking("group members", [state, group_id] { return active_group_members(*state, group_id); });
    lumerk::Result<ActiveGroupMembers, std::string> group = co_await std::move(reading);
    if (!group) {
      outcome = err(std::move(group.error()));
    } else {
      std::vector<ConversationPeer> peers;
      std::optional<std::string> failure;
      for (LocalGroupMember& member : group->members) {
        if (member.peer_user_id == group->account) continue;
        lumerk::Result<crypto::Key, std::string> key = peer_key_from_text(member.public_key);
        if (!key) {
          failure = std::move(key.error());
          break;
        }
        auto looking = member_routes(state, service, member.peer_user_id, member.public_key);
        std::vector<Bytes> routes = co_await std::move(looking);
        peers.push_back(ConversationPeer{std::move(member.username), member.peer_user_id, *key, std::move(routes)});
      }
      if (failure) {
        outcome = err(std::move(*failure));
      } else if (peers.empty()) {
        outcome = err(std::string(kNoOtherGroupMembers));
      } else {
        set_route_discovery_source(*state, kGroupManifestRouteDiscoverySource);
        outcome = std::move(peers);
      }
    }
  }
  co_return std::move(outcome).take();
}

lumerk::Awaitable<lumerk::Result<ConversationPeer, std::string>> resolve_conversation_peer(
    std::shared_ptr<MessengerServiceState> state, NetworkService service, std::string conversation_type,
    int64_t target_id, int64_t peer_user_id) {
  lumerk::Result<ConversationPeer, std::string> outcome = err(std::string(kUnsupportedConversationType));
  if (conversation_type == kConversationGroup) {
    auto resolving = resolve_group_member(state, service, target_id, peer_user_id);
    lumerk::Result<ConversationPeer, std::string> member = co_await std::move(resolving);
    outcome = std::move(member);
  } else if (conversation_type == kConversationDm) {
    auto resolving = resolve_buddy(state, service, peer_user_id);
    lumerk::Result<ConversationPeer, std::string> buddy = co_await std::move(resolving);
    outcome = std::move(buddy);
  }
  co_return outcome;
}

}  // namespace messenger
