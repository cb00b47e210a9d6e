// The routing domains' ping passes: reliability pings, relay and watch
// keepalives.
#include "lumerk_core/routing_table/routing_domains/public_internet/ping_validations.h"

#include <string>
#include <utility>

#include "lumerk_core/crypto/component_directory.h"
#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/routing_table/routing_domains/routing_domain_controller.h"
#include "lumerk_core/routing_table/routing_table.h"

namespace lumerk {

namespace {

constexpr std::string_view kPingValidationsLog = "rtab";
constexpr uint64_t kRelayKeepalivePriority = 0;
constexpr uint64_t kWatchKeepalivePriority = 10;

class NoOutboundWatchDestinations final : public OutboundWatchDestinations {
 public:
  std::vector<Destination> outbound_watch_destinations() const override { return {}; }
};

class DirectoryOutboundWatchDestinations final : public OutboundWatchDestinations {
 public:
  explicit DirectoryOutboundWatchDestinations(std::weak_ptr<ComponentDirectory> directory)
      : directory_(std::move(directory)) {}
  std::vector<Destination> outbound_watch_destinations() const override {
    const std::shared_ptr<ComponentDirectory> d = directory_.lock();
    const std::shared_ptr<OutboundWatchDestinations> watches = d ? d->lookup<OutboundWatchDestinations>() : nullptr;
    return watches ? watches->outbound_watch_destinations() : std::vector<Destination>{};
  }

 private:
  std::weak_ptr<ComponentDirectory> directory_;
};

Timestamp ping_pass_elapsed(Timestamp cur_ts, Timestamp since) { return cur_ts > since ? cur_ts - since : 0; }

}  // namespace

std::shared_ptr<const OutboundWatchDestinations> directory_outbound_watch_destinations(
    std::weak_ptr<ComponentDirectory> directory) {
  return std::make_shared<DirectoryOutboundWatchDestinations>(std::move(directory));
}

PublicInternetPingValidator::PublicInternetPingValidator(std::shared_ptr<const OutboundWatchDestinations> watches)
    : watches_(watches ? std::move(watches) : std::make_shared<NoOutboundWatchDestinations>()) {}

Result<void, ErrorReport> PublicInternetPingValidator::ping_validator_task_routine(
    const RoutingTable& table, const RoutingDomainController& controller, Timestamp cur_ts) {
  const RoutingDomain domain = RoutingDomain::PublicInternet;
  table.enqueue_nodes_needing_ping(domain, cur_ts);

  // Relay keepalives.
  std::vector<RoutingDomainRelay> relays;
  controller.detail([&](const RoutingDomainDetail& d) {
    if (const std::optional<RelayCompilation> compilation = d.relay_compilation()) relays = compilation->relay_list();
  });
  std::vector<Destination> relay_pings;
  std::vector<std::pair<NodeId, RoutingDomainRelayState>> updates;
  for (const RoutingDomainRelay& relay : relays) {
    const std::optional<RoutingDomainRelayState> state =
        controller.detail([&](const RoutingDomainDetail& d) { return d.relay_state(relay.relay_id); });
    if (!state) {
      // One relay without its bookkeeping must not silence the others.
      core_log(log::Level::Warn, kPingValidationsLog, controller.log_key(),
               "Relay state not found for relay " + relay.relay_id.to_string());
      continue;
    }
    if (ping_pass_elapsed(cur_ts, state->last_keepalive) < kRelayKeepaliveIntervalUs) continue;
    for (const RelayPingTarget& ping : relay.pings)
      relay_pings.push_back(Destination::dial_info(ping.dial_info, ping.node_ref));
    updates.emplace_back(relay.relay_id, RoutingDomainRelayState{cur_ts, state->last_optimized});
  }
  table.enqueue_destination_pings("RelayKeepalive(" + std::string(to_string(domain)) + ")",
                                  PingValidationKind::Keepalive, kRelayKeepalivePriority, std::move(relay_pings));
  if (!updates.empty()) {
    std::unique_ptr<RoutingDomainEditor> editor = controller.edit();
    for (auto& [relay_id, state] : updates) editor->set_relay_state(relay_id, state);
    editor->commit();
  }

  // Watch keepalives.
  {
    std::lock_guard lock(last_watch_keepalive_mutex_);
    if (last_watch_keepalive_ts_ && ping_pass_elapsed(cur_ts, *last_watch_keepalive_ts_) < kWatchKeepaliveIntervalUs)
      return {};
    last_watch_keepalive_ts_ = cur_ts;
  }
  table.enqueue_destination_pings("WatchKeepalive(" + std::string(to_string(domain)) + ")",
                                  PingValidationKind::Keepalive, kWatchKeepalivePriority,
                                  watches_->outbound_watch_destinations());
  return {};
}

Result<void, ErrorReport> local_network_ping_validator_task_routine(const RoutingTable& table, Timestamp cur_ts) {
  table.enqueue_nodes_needing_ping(RoutingDomain::LocalNetwork, cur_ts);
  return {};
}

}  // namespace lumerk
