#include "src/secure_service/accounts/session/own_records.h"

#include <utility>

namespace messenger {

lumerk::Result<RendezvousRecord, std::string> own_rendezvous_record(
    const MessengerServiceState& state, const SecureContext& context, std::string device_name,
    std::string directory_record_key, std::span<const uint8_t> route_blob, const StoredPresence& stored,
    const std::optional<std::string>& idle_since, const RendezvousClock& clock) {
  return build_rendezvous_record(context, std::move(device_name), state.program_version,
                                 std::move(directory_record_key), route_blob, stored, idle_since, clock);
}

lumerk::Result<RendezvousRecord, std::string> own_offline_rendezvous_record(const MessengerServiceState& state,
                                                                            const SecureContext& context,
                                                                            std::string device_name,
                                                                            std::string directory_record_key,
                                                                            const RendezvousClock& clock) {
  return build_offline_rendezvous_record(context, std::move(device_name), state.program_version,
                                         std::move(directory_record_key), clock);
}

}  // namespace messenger
