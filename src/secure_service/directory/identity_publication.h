// This device's two records in the DHT, kept current by one publication
// run: the device's rendezvous record (its presence and its private-route
// blob), then the identity's directory (every device of the identity and
// the key of its rendezvous record, the other devices' entries carried over
// from the stored directory), then the rendezvous record once more when the
// directory's record key is not the one the first record named. The record
// credentials each publication returns go to the vault and to the active
// context, so later runs reopen the same records.
//
// A throttle lets a run through at most every 45 seconds; sign-out and a
// change of status or away message clear it, so the next run is not held
// off. Runs may overlap: nothing serialises them beyond the throttle check.
//
// Lock order: each cell of the service state is locked alone, only to read
// or replace its value, never across an await, a database or a vault call;
// the database and the vault are reached on the blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/result.h"
#include "src/lumerk_service/network_service.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

// The least time between two runs that get past the throttle.
inline constexpr std::chrono::seconds kPublicationThrottle{45};

// The stored status and away message of the signed-in identity, or why they
// cannot be read ("Could not read local presence: " and the cause, or the
// database's and the session's own texts). Blocking.
lumerk::Result<std::pair<std::string, std::string>, std::string> read_own_presence(MessengerServiceState& state);

// One publication run with this device's route blob. Succeeds without
// publishing when the blob is absent or empty, the signed-in identity has no
// key pair here, or the throttle holds the run off; otherwise fails with the
// first failing step's text (a network operation's with the core's kind),
// leaving what earlier steps did in place.
lumerk::Awaitable<lumerk::Result<void, NetworkError>> publish_identity_directory(
    std::optional<std::vector<uint8_t>> route_blob, std::shared_ptr<MessengerServiceState> state,
    NetworkService service);

}  // namespace messenger
