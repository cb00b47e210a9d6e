// Trust on first use of peers' encryption identities: the first key this
// account accepts for a peer is pinned in secure_peers and never replaced by
// pinning; a later different key is refused with a security alert. Pinning
// answers the peer's security view (user name, safety code, fingerprint,
// verified flag), which the page receives as `peer_security_json`.
//
// Blocking (one history-database connection per call): callers on the
// runtime run it on the blocking pool. Lock order: the context cell only,
// taken alone to copy the signed-in identity; no lock and no transaction
// between the read of the pinned row and the write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lumerk_tools/result.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

// The security view of one pinned peer.
struct PeerSecurity {
  std::string username;
  std::string safety_code;
  std::string fingerprint;
  int64_t peer_user_id = 0;
  bool verified = false;
  bool operator==(const PeerSecurity&) const = default;
};

// The refusal of a changed key: "SECURITY ALERT: " + `username` + "'s
// encryption identity changed. Sending is blocked. ...".
std::string security_alert_text(std::string_view username);

// Pins `public_key_text` (standard Base64 of 32 bytes, white space around it
// ignored) for `peer_user_id` under the signed-in account, or confirms the
// pinned key: no row inserts one with `verified` 0 and both times now; the
// same canonical key text refreshes the user name and `updated_at`; another
// key writes nothing and answers the security alert. Fails before the
// database is opened when nobody is signed in, the identity key pair is not
// loaded or the key text is not a 32-byte key.
lumerk::Result<PeerSecurity, std::string> pin_peer_key(MessengerServiceState& state, int64_t peer_user_id,
                                                       std::string_view username, std::string_view public_key_text);

// {"peerId":..,"username":..,"verified":..,"safetyCode":..,"fingerprint":..}
// in this order, compact.
std::string peer_security_json(const PeerSecurity& security);

}  // namespace messenger
