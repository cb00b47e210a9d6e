// The network task: brings this device's node up once and watches it.
// `new_network_service` builds the service and spawns `start_network`
// detached; the task picks the first free listener port of the options'
// range, starts the core through the options' start function with the
// service's update callback, attaches, stores the API handle and then
// loops: every 3 seconds until the private route is held (10 seconds
// after) it reads the node's state, shows it as a status text and, once
// the node is ready for the public internet, allocates the device's
// private route and hands its blob to the route callback. It ends when
// the service is stopping, the API is shut down, or a start-up step fails;
// it never restarts the node. Once the service is stopping it shows no more
// status texts (the stop's own is the last), and a node it attached after
// the stop had found none to take is shut down by the task itself.
//
// A route the core reports dead is dropped by the service
// (on_network_update); the next pass allocates a new one the same way.
//
// No locks of its own; the service's locks are taken briefly and never
// across an await.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lumerk_core/lumerk_api/config.h"
#include "lumerk_tools/asio.h"
#include "lumerk_tools/result.h"
#include "src/lumerk_service/network_service.h"

namespace messenger {

inline constexpr std::string_view kNoListenerPort =
    "No free Lumerk listener port is available in the Messenger range 5151-5250.";

// The first port of [first, last] where a TCP listener (backlog 128) and
// then a UDP socket bind on 0.0.0.0; both are closed before it returns.
lumerk::Result<uint16_t, std::string> select_listener_port(uint16_t first = 5151, uint16_t last = 5250);

// The core's default configuration for "tarnwick_messenger", "tarnwick",
// "com" without directories, with UDP, TCP and WebSocket listening at
// ":<port>" and no public addresses or URL.
lumerk::LumerkConfig network_config(uint16_t port);

// The task body; spawned by new_network_service.
lumerk::Awaitable<void> start_network(NetworkService service, NetworkServiceOptions options);

// make_network_service, then start_network spawned detached on `runtime`.
NetworkService new_network_service(lumerk::Executor runtime, StatusTextCallback status,
                                   IncomingMessageCallback incoming, RouteRegistrationCallback route,
                                   NetworkServiceOptions options = {});

}  // namespace messenger
