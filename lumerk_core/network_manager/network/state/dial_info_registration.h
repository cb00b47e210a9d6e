// The dial info of a start or interface refresh, registered into the
// network state being built once the listeners are bound, for the inbound
// protocols only, UDP, then WS, then TCP: static dial info from the
// configured public addresses and WebSocket URL, and interface dial info
// from the bound listener addresses, a listener on the unspecified address
// standing for each interface address of its family.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lumerk_core/core_types/error_report.h"
#include "lumerk_core/network_manager/network/state/network_state.h"

namespace lumerk {

// The socket addresses of a host at a port, in the resolver's order; the
// error is its text. An IP address stands for itself.
using HostAddressResolver =
    std::function<Awaitable<Result<std::vector<SocketAddress>, std::string>>(std::string host, uint16_t port)>;
// The machine's resolver (names looked up on the blocking pool).
Awaitable<Result<std::vector<SocketAddress>, std::string>> system_host_addresses(std::string host, uint16_t port);

// The bound listener addresses of each protocol.
using BoundListenerAddresses = std::map<ProtocolType, std::vector<SocketAddress>>;

// Registers every dial info into `state`. A dial info the state refuses is
// logged at ERROR and the next one is tried; an unresolvable public address
// or URL, a URL that does not split or is not ws://, and a WS dial info
// that cannot be made end the registration with the error. A public address
// without a port takes the port of the protocol's first bound listener.
Awaitable<Result<void, ErrorReport>> register_all_dial_info(NetworkState& state, const LumerkConfig& config,
                                                            const BoundListenerAddresses& bound,
                                                            HostAddressResolver resolver);

}  // namespace lumerk
