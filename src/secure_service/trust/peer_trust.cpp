#include "src/secure_service/trust/peer_trust.h"

#include <utility>
#include <vector>

#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/error_texts.h"
#include "src/secure_service/store/group_rows.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/peer_pin_rows.h"
#include "src/secure_service/store/quarantine_rows.h"
#include "src/secure_service/store/row_query.h"

namespace messenger {
namespace {

using lumerk::err;

constexpr std::string_view kReadSenderTrustFailed = "Could not read sender trust state: ";
constexpr std::string_view kReadPinnedPeerFailed = "Could not read pinned peer identity: ";
constexpr std::string_view kSaveVerifiedFailed = "Could not save verified safety code: ";
constexpr std::string_view kReadMemberFailed = "Could not read local group member security state: ";
constexpr std::string_view kOwnIdentity = "Your own identity does not need peer verification.";
constexpr std::string_view kNotGroupMember = "That user is not a member of this local group.";
constexpr std::string_view kInactiveMember = "That user is no longer an active member of this group.";

struct HeldMessage {
  int64_t id = 0;
  std::vector<uint8_t> payload;
};

// Every held message of the account that opened once (a known sender key
// text, under whatever key), in arrival order; none when anything fails on
// the way.
std::vector<HeldMessage> held_messages_of(MessengerServiceState& state, int64_t& account) {
  std::vector<HeldMessage> held;
  auto context = active_secure_context(state);
  if (!context) return held;
  account = context->user_id;
  auto connection = open_local_database(state.database_path);
  if (!connection) return held;
  auto read = quarantine_rows::held_except(**connection, account, std::string(kUnknownSenderKey), RowQueryTexts{});
  if (!read) return held;
  for (quarantine_rows::Held& message : *read) held.push_back(HeldMessage{message.id, std::move(message.payload)});
  return held;
}

// Offers each held message that opens as the peer's to the dispatcher's
// replay again, in arrival order, whatever key it was filed under (a
// message sent after a key change is filed under the new key): what it
// takes is removed after the hand-off (a repeat after a crash is harmless:
// the dispatcher stores by wire id); what it refuses again keeps its row and
// its place. A removal that fails ends the release and the rest stay held.
// Each removal opens its own connection: none is open while the dispatcher
// runs.
void release_quarantined_messages(MessengerServiceState& state, int64_t peer_user_id, HeldMessageReplay* replay) {
  if (replay == nullptr) return;
  int64_t account = 0;
  std::vector<HeldMessage> held = held_messages_of(state, account);
  for (HeldMessage& message : held) {
    if (replay->replay(state, std::move(message.payload), peer_user_id) != HeldMessageVerdict::taken) continue;
    auto connection = open_local_database(state.database_path);
    if (!connection) return;
    if (!quarantine_rows::remove(**connection, account, message.id)) return;
  }
}

}  // namespace

lumerk::Result<bool, std::string> check_sender_key(MessengerServiceState& state, const SecureContext& context,
                                                   int64_t sender_user_id, std::string_view sender_public_key) {
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  // Only the key text decides; `verified` is not read.
  auto pinned = peer_pin_rows::key(**connection, context.user_id, sender_user_id);
  if (!pinned) {
    if (pinned.error().is_no_rows()) return false;
    return err(db_errors::with_prefix(kReadSenderTrustFailed, pinned.error()));
  }
  if (*pinned != sender_public_key) return err(std::string(kSenderKeyChanged));
  return true;
}

lumerk::Result<std::optional<PinnedPeer>, std::string> lookup_pinned_peer(MessengerServiceState& state,
                                                                          int64_t peer_user_id) {
  auto context = active_secure_context(state);
  if (!context) return err(std::move(context.error()));
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  auto pinned = peer_pin_rows::name_and_key(**connection, context->user_id, peer_user_id);
  if (!pinned) {
    if (pinned.error().is_no_rows()) return std::optional<PinnedPeer>();
    return err(db_errors::with_prefix(kReadPinnedPeerFailed, pinned.error()));
  }
  return std::optional<PinnedPeer>(PinnedPeer{std::move(pinned->first), std::move(pinned->second)});
}

lumerk::Result<PeerSecurity, std::string> require_trusted_peer(MessengerServiceState& state, int64_t peer_user_id) {
  auto pinned = lookup_pinned_peer(state, peer_user_id);
  if (!pinned) return err(std::move(pinned.error()));
  if (!*pinned) return err(std::string(kNotInTrustStore));
  return pin_peer_key(state, peer_user_id, (*pinned)->username, (*pinned)->public_key);
}

lumerk::Result<PeerSecurity, std::string> save_verified_safety_code(MessengerServiceState& state, int64_t peer_user_id,
                                                                    PeerSecurity security, HeldMessageReplay* replay) {
  auto context = active_secure_context(state);
  if (!context) return err(std::move(context.error()));
  {
    auto connection = open_local_database(state.database_path);
    if (!connection) return err(std::move(connection.error()));
    auto saved = peer_pin_rows::mark_verified(**connection, context->user_id, peer_user_id, now_rfc3339());
    if (!saved) return err(db_errors::with_prefix(kSaveVerifiedFailed, saved.error()));
  }
  security.verified = true;
  release_quarantined_messages(state, peer_user_id, replay);
  return security;
}

lumerk::Result<PeerSecurity, std::string> verify_group_member(MessengerServiceState& state, int64_t group_id,
                                                              int64_t peer_user_id, HeldMessageReplay* replay) {
  auto context = active_secure_context(state);
  if (!context) return err(std::move(context.error()));
  if (peer_user_id == context->user_id) return err(std::string(kOwnIdentity));
  group_rows::MemberState member;
  {
    auto connection = open_local_database(state.database_path);
    if (!connection) return err(std::move(connection.error()));
    auto row = group_rows::member_state(**connection, context->user_id, group_id, peer_user_id);
    if (!row) {
      if (row.error().is_no_rows()) return err(std::string(kNotGroupMember));
      return err(db_errors::with_prefix(kReadMemberFailed, row.error()));
    }
    member = std::move(*row);
  }
  if (member.active == 0) return err(std::string(kInactiveMember));
  auto pinned = pin_peer_key(state, peer_user_id, member.username, member.public_key);
  if (!pinned) return err(std::move(pinned.error()));
  return save_verified_safety_code(state, peer_user_id, std::move(*pinned), replay);
}

}  // namespace messenger
