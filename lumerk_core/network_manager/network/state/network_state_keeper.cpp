#include "lumerk_core/network_manager/network/state/network_state_keeper.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <sstream>

#include "lumerk_tools/log.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/race.h"

namespace lumerk {

namespace {

std::string indented(const std::string& text) {
  std::istringstream lines(text);
  std::string out;
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    if (!first) out += "\n";
    first = false;
    out += "    " + line;
  }
  return out;
}

std::string address_state_debug_text(const NetworkInterfaceAddressState& state) {
  std::vector<std::string> gateways;
  for (const IpAddr& g : state.gateway_addresses) gateways.push_back(g.to_string());
  std::vector<std::string> addresses;
  for (const IfAddr& a : state.interface_addresses) addresses.push_back(to_string(a));
  return indented(
      fmt::format("NetworkInterfaceAddressState {{\n    gateway_addresses: [{}],\n    interface_addresses: [{}],\n}}",
                  fmt::join(gateways, ", "), fmt::join(addresses, ", ")));
}

std::set<IpAddr> interface_ips(const NetworkInterfaceAddressState& state) {
  std::set<IpAddr> ips;
  for (const IfAddr& a : state.interface_addresses) ips.insert(if_addr_ip(a));
  return ips;
}

// Neither loopback nor link-local.
bool is_routable(const IpAddr& ip) {
  if (ip_addr_is_loopback(ip)) return false;
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    return !(b[0] == 169 && b[1] == 254);
  }
  return !ip.to_v6().is_link_local();
}

std::set<IpAddr> routable_ips(const NetworkInterfaceAddressState& state) {
  std::set<IpAddr> ips;
  for (const IpAddr& ip : interface_ips(state))
    if (is_routable(ip)) ips.insert(ip);
  return ips;
}

std::string address_texts(const std::set<IpAddr>& ips) {
  std::vector<std::string> texts;
  for (const IpAddr& ip : ips) texts.push_back(ip.to_string());
  return fmt::format("{}", fmt::join(texts, ", "));
}

std::set<IpAddr> difference(const std::set<IpAddr>& a, const std::set<IpAddr>& b) {
  std::set<IpAddr> out;
  for (const IpAddr& ip : a)
    if (!b.contains(ip)) out.insert(ip);
  return out;
}

std::string_view domain_name(RoutingDomain domain) {
  return domain == RoutingDomain::LocalNetwork ? "LocalNetwork" : "PublicInternet";
}

}  // namespace

FramingTypeSet framing_types_of(ProtocolTypeSet protocols) {
  FramingTypeSet types;
  if (protocols.contains(ProtocolType::UDP)) types.insert(FramingType::Zero);
  if (protocols.contains(ProtocolType::TCP) || protocols.contains(ProtocolType::WS)) types.insert(FramingType::One);
  return types;
}

LowLevelProtocolTypeSet low_level_protocols_of(ProtocolTypeSet protocols) {
  LowLevelProtocolTypeSet set;
  if (protocols.contains(ProtocolType::UDP)) set.insert(LowLevelProtocolType::UDP);
  if (protocols.contains(ProtocolType::TCP) || protocols.contains(ProtocolType::WS))
    set.insert(LowLevelProtocolType::TCP);
  return set;
}

NetworkStateKeeper::NetworkStateKeeper(PlatformNetworkRegistry registry, RegistryHandle transports,
                                       NetworkStateHost host)
    : registry_(std::move(registry)), transports_(std::move(transports)), host_(std::move(host)) {}

std::shared_ptr<PlatformRoutingDomains> NetworkStateKeeper::routing_domains() const {
  std::optional<std::shared_ptr<PlatformRoutingDomains>> found;
  if (registry_.directory)
    if (auto domains = registry_.directory->lookup<PlatformRoutingDomains>()) found = std::move(domains);
  return unwrap_or_log(std::move(found));
}

std::shared_ptr<const NetworkState> NetworkStateKeeper::network_state() const {
  std::lock_guard lock(mutex_);
  return network_state_;
}

std::set<RoutingDomain> NetworkStateKeeper::routing_domain_detect_address_changes() const {
  std::lock_guard lock(mutex_);
  if (!network_state_) {
    log::debug("net", "ignoring 'routing_domain_detect_address_changes' due to not started up or initialized yet");
    return {};
  }
  return detected_domains_;
}

void NetworkStateKeeper::reset() {
  std::lock_guard lock(mutex_);
  network_state_.reset();
  detected_domains_.clear();
}

void NetworkStateKeeper::set_confirmation(DialInfoConfirmation confirmation) {
  std::lock_guard lock(mutex_);
  confirmation_ = std::move(confirmation);
}

bool NetworkStateKeeper::needs_dial_info_confirmation(RoutingDomain domain) const {
  std::function<bool(RoutingDomain)> needed;
  {
    std::lock_guard lock(mutex_);
    needed = confirmation_.needed;
  }
  return needed && needed(domain);
}

void NetworkStateKeeper::report_address_change(const NetworkInterfaceAddressState& previous,
                                               const NetworkInterfaceAddressState& next) const {
  log::debug("net", "Network interface address state changed: \nFrom:\n" + address_state_debug_text(previous) +
                        "\n  To:\n" + address_state_debug_text(next) + "\n");
  auto nm = transports_->network_manager();
  std::set<Address> addresses;
  for (const IpAddr& ip : interface_ips(next)) addresses.insert(Address::from_ip(ip));
  nm->report_local_address_change(addresses);

  const std::set<IpAddr> before = routable_ips(previous);
  const std::set<IpAddr> after = routable_ips(next);
  if (before != after) {
    const std::set<IpAddr> removed = difference(before, after);
    const std::set<IpAddr> added = difference(after, before);
    if (!removed.empty()) log::debug("net", "Routable addresses removed: " + address_texts(removed));
    if (!added.empty()) log::debug("net", "Routable addresses added: " + address_texts(added));
    nm->report_routable_addresses_changed();
  }
  if (host_.igd) host_.igd->reset();
}

Awaitable<Result<std::shared_ptr<const NetworkState>, ErrorReport>> NetworkStateKeeper::update_network_state() {
  using R = Result<std::shared_ptr<const NetworkState>, ErrorReport>;
  const std::shared_ptr<const NetworkState> previous = network_state();

  auto reading = host_.read_interfaces();
  auto table = co_await std::move(reading);
  if (!table) co_return err(ErrorReport::from_io(table.error(), "failed to refresh network interfaces"));
  const bool changed = interfaces_.apply(std::move(*table));
  {
    std::lock_guard lock(mutex_);
    if (changed) change_pending_ = true;
    if (!change_pending_) co_return R{nullptr};
  }
  const std::shared_ptr<const NetworkInterfaceAddressState> snapshot = interfaces_.address_state();

  const LumerkConfig& config = *registry_.config;
  const AddressFamilyAvailability availability = detect_address_families(
      interfaces_.address_family_presence(), *snapshot, config.network.address_types, host_.bind_probe);
  std::set<RoutingDomain> detected;
  if (previous) {
    report_address_change(*previous->interface_address_state(), *snapshot);
    std::lock_guard lock(mutex_);
    detected = detected_domains_;
  } else {
    log::debug("net", "Network interface address state:\n" + address_state_debug_text(*snapshot) + "\n");
    std::lock_guard lock(mutex_);
    detected = init_detect_address_changes(config, availability, *snapshot, detected_domains_);
  }

  ProtocolConfig protocol_config = make_protocol_config(config, availability);
  const ProtocolTypeSet in_use = protocol_config.outbound | protocol_config.inbound;
  auto nm = transports_->network_manager();
  nm->set_enabled_framing_types(framing_types_of(in_use));
  nm->set_low_level_protocols(low_level_protocols_of(in_use));

  auto state = std::make_shared<NetworkState>(config, std::move(protocol_config), availability, snapshot, detected);
  // Kept here: the registration holds them by reference until it ends.
  const BoundListenerAddresses bound = host_.bound_addresses();
  const HostAddressResolver resolver = host_.resolver;
  auto registering = register_all_dial_info(*state, config, bound, resolver);
  auto registered = co_await std::move(registering);
  // The change stays pending: the next update builds it again.
  if (!registered) co_return err(std::move(registered.error()));
  {
    std::lock_guard lock(mutex_);
    network_state_ = state;
    change_pending_ = false;
  }
  if (host_.update_outbound_udp_sockets) {
    const std::set<IpAddr> ips = interface_ips(*snapshot);
    host_.update_outbound_udp_sockets(std::vector<IpAddr>(ips.begin(), ips.end()));
  }
  if (host_.igd) {
    if (state->local_ipv4() || state->global_ipv4()) host_.igd->probe(AddressType::IPV4);
    if (state->local_ipv6() || state->global_ipv6()) host_.igd->probe(AddressType::IPV6);
  }
  co_return R{std::move(state)};
}

Result<void, ErrorReport> NetworkStateKeeper::apply_routing_domain_network_state(
    PlatformRoutingDomainEditor& editor, RoutingDomain domain, const std::shared_ptr<const NetworkState>& previous,
    const NetworkState& next, bool confirmed) const {
  const RoutingDomainNetworkState* last = nullptr;
  if (previous) {
    last = previous->routing_domain(domain);
    if (!last) return err(ErrorReport("failed to get last network state routing domain network state"));
  }
  const RoutingDomainNetworkState* now = next.routing_domain(domain);
  if (!now) return err(ErrorReport("failed to get new network state routing domain network state"));
  if (last && *last == *now) return {};

  editor.set_network_config(now->outbound_protocols, now->inbound_protocols, now->address_types, now->capabilities);
  if (!last || last->interface_dial_info_details != now->interface_dial_info_details) {
    editor.clear_dial_info_details(std::nullopt, std::nullopt);
    for (const DialInfoDetail& d : now->static_dial_info_details) editor.add_dial_info_detail(d);
    for (const DialInfoDetail& d : now->interface_dial_info_details) editor.add_dial_info_detail(d);
  }
  editor.set_confirmed(confirmed);
  return {};
}

Result<void, ErrorReport> NetworkStateKeeper::update_routing_domain(RoutingDomain domain,
                                                                    const std::shared_ptr<const NetworkState>& previous,
                                                                    const std::shared_ptr<const NetworkState>& next) {
  std::shared_ptr<PlatformRoutingDomains> domains = routing_domains();
  std::unique_ptr<PlatformRoutingDomainEditor> editor = domains->edit_routing_domain(domain);
  editor->set_interface_addresses(next->interface_address_state()->interface_addresses);
  const bool confirmed = domain == RoutingDomain::LocalNetwork ||
                         !routing_domain_detect_address_changes().contains(RoutingDomain::PublicInternet);
  // A failed edit is dropped whole: not even the interface addresses apply.
  if (auto applied = apply_routing_domain_network_state(*editor, domain, previous, *next, confirmed); !applied)
    return applied;
  editor->commit();
  domains->publish_peer_info(domain);
  return {};
}

Awaitable<Result<void, ErrorReport>> NetworkStateKeeper::start() {
  auto updating = update_network_state();
  auto updated = co_await std::move(updating);
  if (!updated) co_return err(std::move(updated.error()));
  const std::shared_ptr<const NetworkState> state = std::move(*updated);
  if (!state) {
    log::error("net", "No network state returned from initial refresh");
    co_return err(ErrorReport("No network state returned from initial refresh"));
  }
  if (!state->global_ipv4() && !state->global_ipv6()) {
    log::info("net", "PublicInternet routing domain can not be started because neither IPV4 nor IPV6 are enabled");
    co_return err(ErrorReport("No PublicInternet routing domain support"));
  }
  if (!state->local_ipv4() && !state->local_ipv6()) {
    log::info("net", "LocalNetwork routing domain can not be started because neither IPV4 nor IPV6 are enabled");
    co_return err(ErrorReport("No LocalNetwork routing domain support"));
  }
  for (RoutingDomain domain : {RoutingDomain::PublicInternet, RoutingDomain::LocalNetwork})
    if (auto r = update_routing_domain(domain, nullptr, state); !r)
      log::error("net",
                 fmt::format("Failed to update {} routing domain: {}", domain_name(domain), r.error().to_string()));
  co_return Result<void, ErrorReport>{};
}

Awaitable<Result<void, ErrorReport>> NetworkStateKeeper::interfaces_task_routine(StopToken stop) {
  auto locking = race_first(network_task_lock_.write(), stop.async_wait(asio::deferred));
  auto guard = co_await std::move(locking);
  if (!guard) co_return Result<void, ErrorReport>{};
  if (routing_domain_detect_address_changes().empty()) co_return Result<void, ErrorReport>{};
  const std::shared_ptr<const NetworkState> previous = network_state();
  if (!previous) {
    log::error("net", "No previous network state available during update tick");
    co_return err(ErrorReport("No previous network state available during update tick"));
  }
  auto updating = update_network_state();
  auto updated = co_await std::move(updating);
  if (!updated) {
    log::debug("net", "Skipping network state update: " + updated.error().to_string());
    co_return Result<void, ErrorReport>{};
  }
  if (!*updated) co_return Result<void, ErrorReport>{};
  // Both domains, the public internet first: a domain whose changes are not
  // detected still takes the new interface addresses and dial info.
  for (RoutingDomain domain : {RoutingDomain::PublicInternet, RoutingDomain::LocalNetwork})
    if (auto r = update_routing_domain(domain, previous, *updated); !r) co_return r;
  co_return Result<void, ErrorReport>{};
}

Awaitable<Result<void, ErrorReport>> NetworkStateKeeper::confirm_dial_info_task_routine(RoutingDomain domain,
                                                                                        StopToken stop) {
  auto locking = race_first(network_task_lock_.read(), stop.async_wait(asio::deferred));
  auto guard = co_await std::move(locking);
  if (!guard) co_return Result<void, ErrorReport>{};
  ConfirmationBody run;
  {
    std::lock_guard lock(mutex_);
    run = confirmation_.run;
  }
  if (!run) co_return Result<void, ErrorReport>{};
  co_return co_await run(domain, std::move(stop));
}

}  // namespace lumerk
