// Both ends of a contact invite: the text the local user hands out (a
// "tkm:" code naming the own identity directory record) and the import of
// a pasted code or "tarnmsg://contact/" link, which resolves it to the
// inviter's identity, leaves the inviter's directory and device pointers
// in the peer caches and yields what the outgoing contact request needs.
//
// Nothing runs in a transaction: pointers saved before a later failure
// stay, and a repeated import overwrites them. Lock order: the context cell
// only, taken alone to copy the signed-in identity; no lock is held across
// the DHT read, and every database step runs on the blocking pool with its
// own connection.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/result.h"
#include "src/lumerk_service/network_service.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

inline constexpr std::string_view kOwnDirectoryUnpublished =
    "Lumerk identity directory is not published yet. Wait for Lumerk to become ready, then try again.";
inline constexpr std::string_view kSaveIdentityPointerFailed = "Could not save peer identity-directory pointer: ";
inline constexpr std::string_view kSaveDevicePointerFailed = "Could not save contact Lumerk device pointer: ";
inline constexpr std::string_view kSaveRendezvousPointerFailed = "Could not save contact Lumerk rendezvous pointer: ";

// {"fingerprint", "invite": "tkm:" + the own directory's record key, "ok":
// true}; fails when the key pair is not loaded, the vault cannot be read or
// the directory was never published. Blocking (the vault).
lumerk::Result<nlohmann::json, std::string> own_contact_invite(MessengerServiceState& state);

// The inviter as an invite names it: the id, the display name as found,
// the key as canonical Base64, and the record key of its directory (the
// code for a directory, the rendezvous record's pointer as received, empty
// for a link).
struct ResolvedInvite {
  int64_t user_id = 0;
  std::string username;
  std::string public_key;
  std::string identity_record_key;
};

// Recognises and reads the text, reads a code's record from the network
// and saves the pointers it carries. The first failure ends it, the DHT
// read's (with the core's kind and its step) and the session's unchanged.
lumerk::Awaitable<lumerk::Result<ResolvedInvite, NetworkError>> resolve_contact_invite(
    NetworkService service, std::shared_ptr<MessengerServiceState> state, std::string text);

}  // namespace messenger
