#include "lumerk_core/network_manager/network/discovery/dial_info_confirmation.h"

#include <fmt/format.h>

#include <limits>

#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_tools/task_group_next.h"
#include "lumerk_tools/future_queue.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

template <class C>
std::shared_ptr<C> lookup_component(const ComponentDirectoryHandle& directory) {
  std::optional<std::shared_ptr<C>> found;
  if (directory)
    if (auto c = directory->lookup<C>()) found = std::move(c);
  return unwrap_or_log(std::move(found));
}

std::optional<uint16_t> listener_port(const BoundListenerAddresses& bound, ProtocolType protocol,
                                      AddressType address_type) {
  auto it = bound.find(protocol);
  if (it == bound.end()) return std::nullopt;
  for (const SocketAddress& a : it->second)
    if (a.address_type() == address_type) return a.port;
  return std::nullopt;
}

Timestamp saturating_add(Timestamp t, TimestampDuration d) {
  return t > std::numeric_limits<Timestamp>::max() - d ? std::numeric_limits<Timestamp>::max() : t + d;
}

std::string address_types_text(AddressTypeSet types) {
  std::string text;
  for (AddressType t : {AddressType::IPV6, AddressType::IPV4})
    if (types.contains(t)) text += (text.empty() ? "" : " | ") + std::string(to_string(t));
  return "[" + text + "]";
}

Awaitable<std::optional<DiscoveryOutcome>> run_context(DiscoveryEnvironment env,
                                                       std::shared_ptr<const NetworkState> state,
                                                       DiscoveryParams params, StopToken stop) {
  const DiscoveryContext context(std::move(env), std::move(state), params, std::move(stop));
  auto discovering = context.discover();
  co_return co_await std::move(discovering);
}

struct GroupResult {
  DiscoveryGroupKey key;
  std::optional<DiscoveryOutcome> outcome;
};

Awaitable<GroupResult> keyed(DiscoveryGroupKey key, Awaitable<std::optional<DiscoveryOutcome>> run) {
  auto outcome = co_await std::move(run);
  co_return GroupResult{key, std::move(outcome)};
}

}  // namespace

DiscoveryGroups public_discovery_groups(const NetworkState& state, const BoundListenerAddresses& bound) {
  DiscoveryGroups groups;
  const RoutingDomainNetworkState* pi = state.routing_domain(RoutingDomain::PublicInternet);
  if (!pi) return groups;
  std::set<std::pair<AddressType, ProtocolType>> covered;
  for (const auto* details : {&pi->static_dial_info_details, &pi->interface_dial_info_details})
    for (const DialInfoDetail& d : *details) covered.emplace(d.dial_info.address_type(), d.dial_info.protocol_type());
  for (AddressType at : {AddressType::IPV6, AddressType::IPV4}) {
    if (!pi->address_types.contains(at)) continue;
    for (ProtocolType p : {ProtocolType::UDP, ProtocolType::TCP, ProtocolType::WS}) {
      if (!pi->inbound_protocols.contains(p) || covered.contains({at, p})) continue;
      const std::optional<uint16_t> port = listener_port(bound, p, at);
      if (!port) continue;
      groups[DiscoveryGroupKey{at, p != ProtocolType::UDP, *port}].push_back(p);
    }
  }
  return groups;
}

void add_detected_dial_info(const LumerkConfig& config, std::vector<DialInfoDetail>& out, const DiscoveryGroups& groups,
                            const DetectedDialInfo& detected) {
  if (!detected.detail) return;
  const DialInfoDetail& d = *detected.detail;
  out.push_back(d);
  auto it = groups.find(DiscoveryGroupKey{d.dial_info.address_type(), d.dial_info.protocol_type() != ProtocolType::UDP,
                                          detected.local_port});
  if (it == groups.end()) return;
  for (std::size_t i = 1; i < it->second.size(); ++i)
    out.push_back(DialInfoDetail{d.class_, make_dial_info(config, d.dial_info.socket_address(), it->second[i])});
}

DialInfoConfirmer::DialInfoConfirmer(ConfirmationHost host) : host_(std::move(host)) {
  if (!host_.discover) {
    DiscoveryEnvironment env;
    env.directory = host_.registry.directory;
    env.config = host_.registry.config;
    env.port_mapper = host_.port_mapper;
    env.restricted_nat_retries = internal_config().network.restricted_nat_retries;
    host_.discover = [env](DiscoveryParams params, std::shared_ptr<const NetworkState> state, StopToken stop) {
      return run_context(env, std::move(state), params, std::move(stop));
    };
  }
}

NetworkStateKeeper::DialInfoConfirmation DialInfoConfirmer::hooks(std::shared_ptr<DialInfoConfirmer> self) {
  NetworkStateKeeper::DialInfoConfirmation c;
  c.needed = [self](RoutingDomain domain) { return self->needs_dial_info_confirmation(domain); };
  c.run = [self](RoutingDomain domain, StopToken stop) {
    return self->confirm_dial_info_task_routine(domain, std::move(stop));
  };
  return c;
}

std::shared_ptr<PlatformRoutingDomains> DialInfoConfirmer::editors() const {
  return lookup_component<PlatformRoutingDomains>(host_.registry.directory);
}

std::shared_ptr<ConfirmationRoutingDomains> DialInfoConfirmer::domains() const {
  return lookup_component<ConfirmationRoutingDomains>(host_.registry.directory);
}

uint64_t DialInfoConfirmer::failure_count(RoutingDomain domain) const {
  std::lock_guard lock(mutex_);
  auto it = dial_info_failure_counts_.find(domain);
  return it == dial_info_failure_counts_.end() ? 0 : it->second;
}

Timestamp DialInfoConfirmer::next_public_dial_info_check_ts() const {
  std::lock_guard lock(mutex_);
  return next_public_dial_info_check_ts_;
}

std::shared_ptr<ConfirmationRoutingDomains> DialInfoConfirmer::readiness_source() const {
  return host_.registry.directory ? host_.registry.directory->lookup<ConfirmationRoutingDomains>() : nullptr;
}

void DialInfoConfirmer::close() {
  std::lock_guard publication(publication_mutex_);
  std::lock_guard lock(mutex_);
  closed_ = true;
}

bool DialInfoConfirmer::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool DialInfoConfirmer::needs_dial_info_confirmation(RoutingDomain domain) const {
  if (is_closed()) return false;
  const std::shared_ptr<ConfirmationRoutingDomains> rd = readiness_source();
  if (!rd) return false;
  const PublishReadiness readiness = rd->publish_readiness(domain);
  if (domain == RoutingDomain::LocalNetwork) return readiness == PublishReadiness::NeedsDialInfoConfirmation;

  if (host_.registry.config->network.privacy.require_inbound_relay) return false;
  const auto backing_off = [&](bool only_after_failure) {
    std::lock_guard lock(mutex_);
    if (only_after_failure && !dial_info_failure_counts_.contains(RoutingDomain::PublicInternet)) return false;
    return host_.now() < next_public_dial_info_check_ts_;
  };
  switch (readiness) {
    case PublishReadiness::Invalid:
    case PublishReadiness::Unusable: return false;
    case PublishReadiness::NeedsRelays:
    case PublishReadiness::ReadyToPublish:
      if (rd->current_peer_info_has_dial_info(domain) || backing_off(false)) return false;
      break;
    case PublishReadiness::NeedsDialInfoConfirmation:
      if (backing_off(true)) return false;
      break;
  }
  return node_count(*rd, domain).enough();
}

DialInfoConfirmer::NodeCount DialInfoConfirmer::node_count(const ConfirmationRoutingDomains& domains,
                                                           RoutingDomain domain) {
  return NodeCount{domains.node_count(domain, kCryptoKindLMK0).value_or(0)};
}

bool DialInfoConfirmer::request_confirm_dial_info(RoutingDomain domain) {
  if (is_closed()) return false;
  const std::shared_ptr<ConfirmationRoutingDomains> rd = readiness_source();
  if (!rd || !rd->dial_info_confirmed(domain)) return false;
  std::unique_ptr<PlatformRoutingDomainEditor> editor = editors()->edit_routing_domain(domain);
  editor->set_confirmed(false);
  editor->commit();
  return true;
}

Awaitable<Result<void, ErrorReport>> DialInfoConfirmer::confirm_dial_info_task_routine(RoutingDomain domain,
                                                                                       StopToken stop) {
  if (!needs_dial_info_confirmation(domain)) co_return Result<void, ErrorReport>{};
  if (domain == RoutingDomain::LocalNetwork) {
    std::lock_guard publication(publication_mutex_);
    if (closed_) co_return Result<void, ErrorReport>{};
    std::unique_ptr<PlatformRoutingDomainEditor> editor = editors()->edit_routing_domain(domain);
    editor->set_confirmed(true);
    editor->commit();
    co_return Result<void, ErrorReport>{};
  }
  auto confirming = confirm_public_internet(std::move(stop));
  co_return co_await std::move(confirming);
}

Awaitable<Result<void, ErrorReport>> DialInfoConfirmer::confirm_public_internet(StopToken stop) {
  constexpr RoutingDomain kDomain = RoutingDomain::PublicInternet;
  if (host_.is_offline && host_.is_offline(kDomain)) {
    log::debug("net", "Skipping dial-info confirmation (offline detected)");
    co_return Result<void, ErrorReport>{};
  }
  const std::shared_ptr<const NetworkState> state = host_.network_state ? host_.network_state() : nullptr;
  if (!state)
    co_return err(
        ErrorReport("should not be doing public dial info confirmation before we have an initial network state"));
  const RoutingDomainNetworkState& pi = *state->routing_domain(kDomain);
  std::vector<DialInfoDetail> registered(pi.static_dial_info_details.begin(), pi.static_dial_info_details.end());
  registered.insert(registered.end(), pi.interface_dial_info_details.begin(), pi.interface_dial_info_details.end());
  const DiscoveryGroups groups =
      public_discovery_groups(*state, host_.bound_addresses ? host_.bound_addresses() : BoundListenerAddresses{});

  const std::shared_ptr<ConfirmationRoutingDomains> rd = domains();
  const std::shared_ptr<PlatformRoutingDomains> eds = editors();
  const ConfirmationNetworkConfig previous = rd->network_config(kDomain);
  {
    std::lock_guard publication(publication_mutex_);
    if (closed_) co_return Result<void, ErrorReport>{};
    std::unique_ptr<PlatformRoutingDomainEditor> editor = eds->edit_routing_domain(kDomain);
    editor->set_network_config(pi.outbound_protocols, pi.inbound_protocols, pi.address_types, pi.capabilities);
    editor->commit();
  }

  // Every group's discovery at once; the stop token ends the wait.
  const Timestamp started = host_.now();
  auto discovering =
      on_own_strand([](ConfirmationHost host, DiscoveryGroups groups, std::shared_ptr<const NetworkState> state,
                       StopToken stop) -> Awaitable<std::optional<std::vector<GroupResult>>> {
        TaskGroup<GroupResult> running(co_await asio::this_coro::executor);
        std::vector<GroupResult> results;
        bool stopped = false;
        std::exception_ptr abandoned;
        try {
          for (const auto& [key, protocols] : groups)
            running.add(keyed(
                key, host.discover(DiscoveryParams{key.local_port, protocols.front(), key.address_type}, state, stop)));
          for (;;) {
            std::optional<GroupResult> out;
            auto waiting = next_group_output(running, stop, out);
            const GroupWait woke = co_await std::move(waiting);
            if (woke == GroupWait::Stopped) stopped = true;
            if (woke != GroupWait::Output) break;
            if (out->outcome) results.push_back(std::move(*out));
          }
        } catch (...) {
          abandoned = std::current_exception();
        }
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        co_await detail::end_run(running, abandoned);
        if (stopped) co_return std::nullopt;
        co_return results;
      }(host_, groups, state, stop));
  const std::optional<std::vector<GroupResult>> results = co_await std::move(discovering);

  std::vector<DialInfoDetail> discovered;
  AddressTypeSet external_address_types;
  const std::string elapsed = format_duration_us(host_.now() - started);
  if (!results) {
    log::debug("net", "Stopped public internet dial info detection");
  } else {
    for (const GroupResult& r : *results) {
      external_address_types = external_address_types | r.outcome->external_address_types;
      add_detected_dial_info(*host_.registry.config, discovered, groups,
                             DetectedDialInfo{r.outcome->dial_info, r.key.local_port});
    }
    // With every inbound transport covered by registered dial info (a host
    // on a public address) there is nothing to discover: what is
    // registered is the node's dial info, and its address types are what
    // the node is reached on. Without this such a node could never confirm.
    if (groups.empty())
      for (const DialInfoDetail& d : registered) external_address_types.insert(d.dial_info.address_type());
    if (external_address_types.empty())
      log::debug("net", "DialInfo discovery failed in " + elapsed + ", trying again, got no external address types");
    else
      log::debug("net", "DialInfo discovery finished in " + elapsed + " with address_types " +
                            address_types_text(external_address_types));
  }

  // Closed meanwhile: the detach has begun and withdraws what is
  // published; nothing is edited or published again.
  std::lock_guard publication(publication_mutex_);
  if (closed_) {
    log::debug("net", "Dial info confirmation closed, publishing nothing");
    co_return Result<void, ErrorReport>{};
  }
  if (results && !external_address_types.empty()) {
    {
      std::lock_guard lock(mutex_);
      dial_info_failure_counts_.erase(kDomain);
    }
    std::unique_ptr<PlatformRoutingDomainEditor> editor = eds->edit_routing_domain(kDomain);
    editor->set_network_config(pi.outbound_protocols, pi.inbound_protocols, external_address_types, pi.capabilities);
    editor->clear_dial_info_details(std::nullopt, std::nullopt);
    for (const DialInfoDetail& d : registered) editor->add_dial_info_detail(d);
    for (const DialInfoDetail& d : discovered) editor->add_dial_info_detail(d);
    editor->set_confirmed(true);
    editor->commit();
    eds->publish_peer_info(kDomain);
  } else {
    std::unique_ptr<PlatformRoutingDomainEditor> editor = eds->edit_routing_domain(kDomain);
    editor->set_network_config(previous.outbound_protocols, previous.inbound_protocols, previous.address_types,
                               previous.capabilities);
    uint64_t count = 0;
    {
      std::lock_guard lock(mutex_);
      count = ++dial_info_failure_counts_[kDomain];
    }
    if (count < 3) {
      log::debug("net", fmt::format("DialInfo confirmation failed {} time(s) consecutively for PublicInternet, will "
                                    "retry before unpublishing",
                                    count));
    } else {
      log::debug("net", fmt::format("DialInfo confirmation failed {} times consecutively for PublicInternet, "
                                    "unpublishing peer info",
                                    count));
      editor->set_confirmed(false);
      editor->commit();
      rd->unpublish_peer_info(kDomain);
    }
  }
  {
    std::lock_guard lock(mutex_);
    next_public_dial_info_check_ts_ = saturating_add(host_.now(), kPublicCheckIntervalUs);
  }
  co_return Result<void, ErrorReport>{};
}

std::shared_ptr<DialInfoConfirmer> install_dial_info_confirmer(const PlatformNetworkRegistry& registry,
                                                               RegistryHandle transports,
                                                               const std::shared_ptr<NetworkStateKeeper>& keeper,
                                                               std::function<BoundListenerAddresses()> bound_addresses,
                                                               std::shared_ptr<DiscoveryPortMapper> port_mapper) {
  ConfirmationHost host;
  host.registry = registry;
  // The keeper is the network's own and lives as long as the confirmer's
  // hooks, which it holds.
  host.network_state = [keeper = std::weak_ptr<NetworkStateKeeper>(keeper)] {
    auto k = keeper.lock();
    return k ? k->network_state() : nullptr;
  };
  host.bound_addresses = std::move(bound_addresses);
  host.is_offline = [transports = std::move(transports)](RoutingDomain domain) {
    return transports->network_manager()->is_offline(domain);
  };
  host.port_mapper = std::move(port_mapper);
  auto confirmer = std::make_shared<DialInfoConfirmer>(std::move(host));
  keeper->set_confirmation(DialInfoConfirmer::hooks(confirmer));
  return confirmer;
}

}  // namespace lumerk
