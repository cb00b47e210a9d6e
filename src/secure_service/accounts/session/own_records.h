// The rendezvous records this program writes for the signed-in identity:
// the record formats' builders with the program's version filled in, the
// one the program handed the service state at start, which every record it
// publishes carries. Pure functions of their arguments; no locks.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "lumerk_tools/result.h"
#include "src/secure_service/formats/rendezvous_record.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

// build_rendezvous_record as this program writes it.
lumerk::Result<RendezvousRecord, std::string> own_rendezvous_record(
    const MessengerServiceState& state, const SecureContext& context, std::string device_name,
    std::string directory_record_key, std::span<const uint8_t> route_blob, const StoredPresence& stored,
    const std::optional<std::string>& idle_since, const RendezvousClock& clock);

// build_offline_rendezvous_record as this program writes it.
lumerk::Result<RendezvousRecord, std::string> own_offline_rendezvous_record(const MessengerServiceState& state,
                                                                            const SecureContext& context,
                                                                            std::string device_name,
                                                                            std::string directory_record_key,
                                                                            const RendezvousClock& clock);

}  // namespace messenger
