// The trust store as the rest of secure messaging reads it: the sender-key
// check of incoming messages, the lookup of a pinned peer, the trusted-peer
// lookup of the security commands, saving a verified safety code (which
// releases the messages held back for the peer's pinned key) and the
// verification of a group member.
//
// Blocking (each step opens its own history-database connection): callers
// on the runtime run these on the blocking pool. Lock order: the context
// cell only, taken alone to copy the signed-in identity; no lock is held
// while the incoming dispatcher runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_tools/result.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/trust/peer_security.h"

namespace messenger {

inline constexpr std::string_view kSenderKeyChanged =
    "Incoming message used a different public key than the pinned sender identity.";
inline constexpr std::string_view kNotInTrustStore = "That contact is not present in the local trust store.";
// The sender key text of the quarantine's rows whose payload never opened.
inline constexpr std::string_view kUnknownSenderKey = "unknown";

// True when `sender_user_id` is pinned for the context's account with
// exactly `sender_public_key` (byte for byte, whatever `verified` says);
// false when it is not pinned; a failure when pinned with another text or
// the row cannot be read.
lumerk::Result<bool, std::string> check_sender_key(MessengerServiceState& state, const SecureContext& context,
                                                   int64_t sender_user_id, std::string_view sender_public_key);

// A pinned peer's user name and key text, as stored.
struct PinnedPeer {
  std::string username;
  std::string public_key;
  bool operator==(const PinnedPeer&) const = default;
};

// The signed-in account's pin of `peer_user_id`, or none.
lumerk::Result<std::optional<PinnedPeer>, std::string> lookup_pinned_peer(MessengerServiceState& state,
                                                                          int64_t peer_user_id);

// The pinned peer's security view: lookup_pinned_peer, "That contact is not
// present in the local trust store." without a pin, else pin_peer_key with
// the stored name and key. Adds no row.
lumerk::Result<PeerSecurity, std::string> require_trusted_peer(MessengerServiceState& state, int64_t peer_user_id);

// What the incoming dispatcher's second look made of one held message:
// it came from another sender (left alone), was taken this time (stored,
// applied or dropped for good) or is held again.
enum class HeldMessageVerdict { other_sender, taken, held };

// The incoming dispatcher's second look at one held message (its payload,
// and the peer whose messages are offered again), which the inbox hands
// down to whoever saves a verification: the held messages are the inbox's
// to take.
class HeldMessageReplay {
 public:
  virtual HeldMessageVerdict replay(MessengerServiceState& state, std::vector<uint8_t> payload,
                                    int64_t peer_user_id) = 0;

 protected:
  ~HeldMessageReplay() = default;
};

// Marks the peer verified (and `updated_at` now) and answers `security`
// with `verified` set; then, as best effort, offers each held message of
// the peer (under whatever key it was filed) to `replay` in arrival order,
// removing each row the replay takes; what it holds again stays in its
// place. The release's failures are not reported; without a replay (null)
// nothing is released.
lumerk::Result<PeerSecurity, std::string> save_verified_safety_code(MessengerServiceState& state, int64_t peer_user_id,
                                                                    PeerSecurity security, HeldMessageReplay* replay);

// Pins the member's key from the local group's member list and saves the
// verification, releasing through `replay` as save_verified_safety_code
// does. One's own user id is refused before the database is opened.
lumerk::Result<PeerSecurity, std::string> verify_group_member(MessengerServiceState& state, int64_t group_id,
                                                              int64_t peer_user_id, HeldMessageReplay* replay);

}  // namespace messenger
