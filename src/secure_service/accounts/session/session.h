// The session of the signed-in identity: the context slot's copy-out, the
// identity key pair, sign-out's emptying of the session cells, the key
// fingerprint, this computer's name and the secure messaging status. Lock order: see service_state.h; every
// function here holds at most one cell lock at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lumerk_tools/result.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

inline constexpr std::string_view kNotInitialized = "Secure messaging is not initialized for this account.";

// A copy of the signed-in identity's context.
lumerk::Result<SecureContext, std::string> active_secure_context(MessengerServiceState& state);

// Empties the session cells (the in-memory half of sign-out); keeps the
// path, the counters, the busy flag and the pairing cells.
void clear_session_state(MessengerServiceState& state);

// The credentials of the records the publication has just written, stored
// in the active context: the rendezvous record's while the same user is
// signed in on the same device id, the identity directory's while the same
// user is. Otherwise (another identity, nobody) nothing changes.
void cache_rendezvous_credentials(MessengerServiceState& state, int64_t user_id, std::string_view device_id,
                                  std::string record_key, std::string owner_keypair);
void cache_identity_directory_credentials(MessengerServiceState& state, int64_t user_id, std::string record_key,
                                          std::string owner_keypair);

// SHA-256 of the key, first 10 bytes as five groups of 4 upper-case hex
// digits joined by "-".
std::string format_key_fingerprint(const crypto::Key& key);

// "COMPUTERNAME", else "HOSTNAME", else "Desktop"; at most 80 characters.
std::string device_name();

struct SecureStatus {
  bool ready = false;
  std::optional<std::string> fingerprint;
  std::optional<std::string> device_id;
  std::optional<std::string> reason;
  std::string transport;
  std::string encryption;
};

// {"ready":..,"fingerprint":..,"deviceId":..,"reason":..,"transport":..,
// "encryption":..}, absent values as null.
std::string serialize_secure_status(const SecureStatus& status);

SecureStatus secure_status(MessengerServiceState& state);

}  // namespace messenger
