// The hand-off of one sealed envelope to every live device of a recipient:
// one app message per private route, in the order the route lookup gave
// them, and the diagnostics' record of how the last routes were found.
//
// `deliver_to_peer` holds no lock and touches no database; the discovery
// source is replaced under its own cell lock, held only for the store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_tools/result.h"
#include "src/lumerk_service/network_service.h"

namespace messenger {

inline constexpr std::string_view kRecipientUnreachable = "Recipient is not currently reachable over Lumerk.";
inline constexpr std::string_view kDeliveryFailed = "Lumerk delivery failed.";

// Sends `envelope` over each route in turn, awaiting each send and trying
// every route whatever the earlier ones did: the number of sends the network
// accepted when at least one was; else the last failed send's text ("Lumerk
// delivery failed." when it had none); no route at all is "Recipient is not
// currently reachable over Lumerk.".
lumerk::Awaitable<lumerk::Result<uint64_t, std::string>> deliver_to_peer(std::vector<std::vector<uint8_t>> routes,
                                                                         std::vector<uint8_t> envelope,
                                                                         NetworkService network);

// Replaces the last route discovery source with a copy of `text`.
void set_route_discovery_source(MessengerServiceState& state, std::string_view text);

}  // namespace messenger
