#include "src/lumerk_service/start_network.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "lumerk_tools/sleep.h"
#include "lumerk_tools/spawn.h"
#include "src/program_log/program_log.h"

namespace messenger {

namespace {

constexpr uint32_t kPendingPassMs = 3'000;
constexpr uint32_t kActivePassMs = 10'000;

// A socket of `type` bound on 0.0.0.0 at `port` (listening when TCP), or -1.
int bound_socket(int type, uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 128) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string port_text(uint16_t port) { return std::to_string(port); }

}  // namespace

lumerk::Result<uint16_t, std::string> select_listener_port(uint16_t first, uint16_t last) {
  for (uint32_t port = first; port <= last; ++port) {
    const int tcp = bound_socket(SOCK_STREAM, static_cast<uint16_t>(port));
    if (tcp < 0) continue;
    const int udp = bound_socket(SOCK_DGRAM, static_cast<uint16_t>(port));
    ::close(tcp);
    if (udp < 0) continue;
    ::close(udp);
    return static_cast<uint16_t>(port);
  }
  return lumerk::err(std::string(kNoListenerPort));
}

lumerk::LumerkConfig network_config(uint16_t port) {
  lumerk::LumerkConfig config =
      lumerk::LumerkConfig::new_with_directories("tarnwick_messenger", "tarnwick", "com", std::nullopt, std::nullopt);
  const std::string listen = ":" + port_text(port);
  auto& protocol = config.network.protocol;
  protocol.udp.listen_address = listen;
  protocol.udp.public_address.reset();
  protocol.tcp.listen_address = listen;
  protocol.tcp.public_address.reset();
  protocol.ws.listen_address = listen;
  protocol.ws.url.reset();
  return config;
}

namespace {

// The task's status texts end with the stop: its "Lumerk: stopping…" is the
// last one shown.
void report(const NetworkService& service, NetworkPhase phase, std::string text) {
  if (!service.stopping->load()) service.set_network_state(phase, std::move(text));
}

// Whether the node has looked for the network for `after`.
bool unreached_long(const NetworkService& service, std::chrono::milliseconds after) {
  const auto since = service.metrics->with([](NetworkMetrics& m) { return m.unreached_since; });
  return since && lumerk::TimerClock::now() - *since >= after;
}

}  // namespace

lumerk::Awaitable<void> start_network(NetworkService service, NetworkServiceOptions options) {
  report(service, NetworkPhase::starting, std::string(kNetworkStarting));
  lumerk::UpdateCallback updates = network_update_callback(service);

  if (options.secret_service_missing) {
    uint32_t wait_ms = kSecretServiceWaitFirstMs;
    bool waited = false;
    for (;;) {
      auto probing = lumerk::run_blocking("secret service check", options.secret_service_missing);
      std::optional<std::string> missing = co_await std::move(probing);
      if (service.stopping->load()) co_return;
      if (!missing) break;
      waited = true;
      service.metrics->with([&](NetworkMetrics& m) { m.startup_error = *missing; });
      report(service, NetworkPhase::blocked, *missing);
      co_await lumerk::sleep(wait_ms);
      if (service.stopping->load()) co_return;
      wait_ms = std::min(wait_ms * 2, kSecretServiceWaitMaxMs);
    }
    if (waited) {
      service.metrics->with([&](NetworkMetrics& m) { m.startup_error.reset(); });
      report(service, NetworkPhase::starting, std::string(kNetworkStarting));
    }
  }

  lumerk::Result<uint16_t, std::string> port = select_listener_port(options.first_port, options.last_port);
  if (!port) {
    write_error_line("[Lumerk] listener selection failed: " + port.error());
    service.metrics->with([&](NetworkMetrics& m) { m.startup_error = port.error(); });
    report(service, NetworkPhase::blocked, "Lumerk: no listener port available");
    co_return;
  }
  lumerk::LumerkConfig config = network_config(*port);
  service.metrics->with([&](NetworkMetrics& m) {
    m.listener_port = *port;
    m.startup_error.reset();
  });

  // From here on a stop that finds no node waits for this task to end,
  // however it ends.
  struct Ended {
    std::shared_ptr<StartTaskState> state;
    ~Ended() {
      if (state) state->end();
    }
  } ended{service.start_task};
  if (service.start_task && !service.start_task->begin_unless_stopped(*service.stopping)) co_return;
  auto starting = options.start_core(std::move(updates), std::move(config));
  lumerk::APIResult<lumerk::LumerkAPI> started = co_await std::move(starting);
  if (!started) {
    const std::string text = started.error().to_string();
    write_error_line("[Lumerk] startup failed: " + text);
    service.metrics->with([&](NetworkMetrics& m) { m.startup_error = text; });
    report(service, NetworkPhase::blocked, "Lumerk: startup failed on port " + port_text(*port));
    co_return;
  }
  lumerk::LumerkAPI api = std::move(*started);
  if (service.stopping->load()) {
    co_await std::move(api).shutdown();
    co_return;
  }

  report(service, NetworkPhase::connecting, "Lumerk: attaching\u2026");
  service.metrics->with([&](NetworkMetrics& m) { m.unreached_since = lumerk::TimerClock::now(); });
  lumerk::APIResult<void> attached = co_await api.attach();
  if (!attached) {
    const std::string text = attached.error().to_string();
    write_error_line("[Lumerk] attach failed: " + text);
    service.metrics->with([&](NetworkMetrics& m) { m.startup_error = "Attach failed: " + text; });
    report(service, NetworkPhase::blocked, "Lumerk: attach failed on port " + port_text(*port));
    co_await std::move(api).shutdown();
    co_return;
  }
  service.store_api_handle(api);
  if (service.stopping->load()) {
    // The stop came during the attach: when it found no node to take, the
    // node is shut down here.
    std::optional<NodeHandle> left;
    service.node->with([&](std::optional<NodeHandle>& slot) { left.swap(slot); });
    if (left) {
      auto shutting = std::move(left->api).shutdown();
      co_await std::move(shutting);
    }
  }
  bool route_active = false;

  for (;;) {
    if (service.stopping->load() || api.is_shutdown()) break;
    // A route the core reported dead was dropped by the service.
    if (route_active && !service.current_route_blob()) route_active = false;
    lumerk::APIResult<lumerk::LumerkState> state = co_await api.get_state();
    if (service.stopping->load()) break;
    if (!state) {
      write_error_line("[Lumerk] get_state failed: " + state.error().to_string());
      if (!api.is_shutdown()) report(service, NetworkPhase::connecting, "Lumerk: state unavailable");
    } else {
      const bool ready = state->attachment.public_internet_ready;
      service.metrics->with([&](NetworkMetrics& m) {
        m.public_internet_ready = ready;
        if (ready)
          m.unreached_since.reset();
        else if (!m.unreached_since)
          m.unreached_since = lumerk::TimerClock::now();
      });
      if (!ready) {
        // A minute without the network: every window says it is unreachable.
        if (unreached_long(service, options.unreachable_after))
          report(service, NetworkPhase::unreachable, std::string(kNetworkUnreachable));
        else
          report(service, NetworkPhase::connecting, "Lumerk: attached \u2022 discovering network\u2026");
      } else if (route_active) {
        report(service, NetworkPhase::ready, "Lumerk: READY \u2022 private route active");
      } else {
        report(service, NetworkPhase::online, std::string(kNetworkOnline));
        lumerk::APIResult<lumerk::CustomPrivateRoute> route = co_await api.new_custom_private_route(
            lumerk::PrivateSpec{{}, 0, lumerk::Stability::Reliable, lumerk::Sequencing::PreferOrdered});
        if (service.stopping->load()) break;
        if (route) {
          write_error_line("[Lumerk] private route allocated: " + route->route_id.to_string() + " (" +
                           std::to_string(route->blob.size()) + " byte blob)");
          service.on_private_route_allocated(route->route_id, route->blob);
          route_active = true;
          report(service, NetworkPhase::ready, "Lumerk: READY \u2022 private route active");
          (*service.route_callback)(std::move(route->blob));
        } else {
          write_error_line("[Lumerk] private route not ready yet: " + route.error().to_string());
          report(service, NetworkPhase::online, "Lumerk: online \u2022 route pending");
        }
      }
    }
    co_await lumerk::sleep(route_active ? kActivePassMs : kPendingPassMs);
  }
}

NetworkService new_network_service(lumerk::Executor runtime, StatusTextCallback status,
                                   IncomingMessageCallback incoming, RouteRegistrationCallback route,
                                   NetworkServiceOptions options) {
  NetworkService service = make_network_service(std::move(status), std::move(incoming), std::move(route));
  lumerk::spawn_unjoined_on(std::move(runtime), "start_network", start_network(service, std::move(options)));
  return service;
}

}  // namespace messenger
