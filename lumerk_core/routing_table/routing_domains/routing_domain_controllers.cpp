#include "lumerk_core/routing_table/routing_domains/routing_domain_controllers.h"

#include <string>
#include <utility>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

constexpr std::array<RoutingDomain, 2> kDomainsInOrder = {RoutingDomain::LocalNetwork, RoutingDomain::PublicInternet};

bool in_v4(const std::array<uint8_t, 4>& a, uint8_t b0, uint8_t b1, unsigned prefix_bits) {
  const uint32_t value = (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
  const uint32_t net = (uint32_t{b0} << 24) | (uint32_t{b1} << 16);
  const uint32_t mask = prefix_bits == 0 ? 0 : ~uint32_t{0} << (32 - prefix_bits);
  return (value & mask) == (net & mask);
}

bool is_ipv4_link_local(const Address& a) { return a.is_ipv4() && in_v4(a.ipv4_bytes(), 169, 254, 16); }
bool is_ipv6_link_local(const Address& a) {
  return a.is_ipv6() && a.ipv6_bytes()[0] == 0xfe && (a.ipv6_bytes()[1] & 0xc0) == 0x80;
}

// Whether the local end of a flow names a network of its own: not
// unspecified, shared, special, translated or tunnelled, and link-local
// only when the remote end is link-local as well.
bool local_address_identifies_network(const Address& local, const Address& remote) {
  if (local.is_unspecified()) return false;
  if (local.is_ipv4()) {
    const auto b = local.ipv4_bytes();
    if (in_v4(b, 100, 64, 10)) return false;
    if (b[0] == 192 && b[1] == 0 && b[2] == 0) return false;
    if (is_ipv4_link_local(local) && !is_ipv4_link_local(remote)) return false;
    return true;
  }
  const auto& b = local.ipv6_bytes();
  auto group = [&](std::size_t i) { return static_cast<uint16_t>((b[2 * i] << 8) | b[2 * i + 1]); };
  if (group(0) == 0x64 && group(1) == 0xff9b && group(2) == 0 && group(3) == 0 && group(4) == 0 && group(5) == 0)
    return false;
  if (group(0) == 0x2002) return false;
  if (group(0) == 0x2001 && group(1) == 0) return false;
  if (is_ipv6_link_local(local) && !is_ipv6_link_local(remote)) return false;
  return true;
}

}  // namespace

std::shared_ptr<RoutingDomainControllers> RoutingDomainControllers::create(LumerkComponentRegistry registry,
                                                                           RoutingDomainControllerHooks hooks) {
  return std::shared_ptr<RoutingDomainControllers>(new RoutingDomainControllers(std::move(registry), std::move(hooks)));
}

std::function<SharedDomainController(RoutingDomain)> RoutingDomainControllers::make_controller() {
  return [weak = weak_from_this()](RoutingDomain domain) -> SharedDomainController {
    auto self = weak.lock();
    return self ? self->make(domain) : nullptr;
  };
}

SharedDomainController RoutingDomainControllers::make(RoutingDomain domain) {
  std::lock_guard lock(mutex_);
  SharedRoutingDomainController& slot = controllers_[static_cast<std::size_t>(domain)];
  if (!slot) {
    const std::optional<LumerkComponentRegistry> registry = registry_.upgrade();
    if (!registry) return nullptr;
    if (domain == RoutingDomain::PublicInternet)
      slot = PublicInternetRoutingDomainController::create(*registry, hooks_);
    else
      slot = LocalNetworkRoutingDomainController::create(*registry, hooks_);
    fast_[static_cast<std::size_t>(domain)].store(slot.get(), std::memory_order_release);
  }
  return slot;
}

SharedRoutingDomainController RoutingDomainControllers::routing_domain_controller(RoutingDomain domain) const {
  SharedRoutingDomainController found;
  {
    std::lock_guard lock(mutex_);
    found = controllers_[static_cast<std::size_t>(domain)];
  }
  if (!found) raise_fatal("routing domain not found: " + std::string(to_string(domain)));
  return found;
}

const RoutingDomainController& RoutingDomainControllers::get(RoutingDomain domain) const {
  const RoutingDomainController* found = find(domain);
  if (found == nullptr) raise_fatal("routing domain not found: " + std::string(to_string(domain)));
  return *found;
}

namespace {
template <class C>
std::shared_ptr<C> concrete(SharedRoutingDomainController controller, RoutingDomain domain) {
  auto cast = std::dynamic_pointer_cast<C>(std::move(controller));
  if (!cast) raise_fatal("routing domain not a specific routing domain controller: " + std::string(to_string(domain)));
  return cast;
}
}  // namespace

std::shared_ptr<PublicInternetRoutingDomainController> RoutingDomainControllers::public_internet_controller() const {
  return concrete<PublicInternetRoutingDomainController>(routing_domain_controller(RoutingDomain::PublicInternet),
                                                         RoutingDomain::PublicInternet);
}

std::shared_ptr<LocalNetworkRoutingDomainController> RoutingDomainControllers::local_network_controller() const {
  return concrete<LocalNetworkRoutingDomainController>(routing_domain_controller(RoutingDomain::LocalNetwork),
                                                       RoutingDomain::LocalNetwork);
}

SharedRoutingDomainController RoutingDomainControllers::made_controller(RoutingDomain domain) const {
  std::lock_guard lock(mutex_);
  return controllers_[static_cast<std::size_t>(domain)];
}

std::vector<SharedRoutingDomainController> RoutingDomainControllers::all_routing_domain_controllers(
    RoutingDomainSet domains) const {
  std::vector<SharedRoutingDomainController> out;
  std::lock_guard lock(mutex_);
  for (RoutingDomain domain : kDomainsInOrder) {
    const auto& controller = controllers_[static_cast<std::size_t>(domain)];
    if (controller && domains.contains(domain)) out.push_back(controller);
  }
  return out;
}

Awaitable<void> RoutingDomainControllers::load_persisted_states(TableDB db) const {
  for (const SharedRoutingDomainController& controller : all_routing_domain_controllers(RoutingDomainSet::all())) {
    auto loading = controller->load_persisted_state(db);
    auto loaded = co_await std::move(loading);
    if (!loaded)
      core_log(log::Level::Warn, "rtab", controller->log_key(),
               "failed to load persisted state for " + std::string(to_string(controller->routing_domain())) + ": " +
                   loaded.error().to_string());
  }
}

Awaitable<Result<void, ErrorReport>> RoutingDomainControllers::save_persisted_states(
    TableDBTransaction transaction) const {
  for (const SharedRoutingDomainController& controller : all_routing_domain_controllers(RoutingDomainSet::all())) {
    auto saving = controller->save_persisted_state(transaction);
    auto saved = co_await std::move(saving);
    if (!saved) co_return saved;
  }
  co_return Result<void, ErrorReport>{};
}

SharedPeerInfo RoutingDomainControllers::own_peer_info(RoutingDomain domain) const {
  const RoutingDomainController* controller = find(domain);
  return controller ? controller->get_published_peer_info() : nullptr;
}

SharedPeerInfo RoutingDomainControllers::get_published_peer_info(RoutingDomain domain) const {
  return get(domain).get_published_peer_info();
}

SharedPeerInfo RoutingDomainControllers::get_current_peer_info(RoutingDomain domain) const {
  return get(domain).detail([](const RoutingDomainDetail& d) { return d.make_peer_info(); });
}

std::vector<ContactMethod> RoutingDomainControllers::get_contact_method(RoutingDomain domain,
                                                                        const ContactMethodRequest& request) const {
  return get(domain).get_contact_method(request);
}

RoutingDomainSet RoutingDomainControllers::peer_info_source_domains(RoutingDomain domain) const {
  return get(domain).detail([](const RoutingDomainDetail& d) { return d.peer_info_source_domains(); });
}

DialInfoFilter RoutingDomainControllers::outbound_dial_info_filter(RoutingDomain domain) const {
  return get(domain).detail([](const RoutingDomainDetail& d) { return d.outbound_dial_info_filter(); });
}

std::vector<RoutingDomainRelay> RoutingDomainControllers::routing_domain_relays(RoutingDomain domain) const {
  return get(domain).detail([](const RoutingDomainDetail& d) { return d.relays(); });
}

std::optional<RoutingDomain> RoutingDomainControllers::routing_domain_for_address(const Address& address) const {
  // The domains' address classes do not overlap, so the order does not
  // change the answer.
  for (RoutingDomain domain : kDomainsInOrder) {
    const RoutingDomainController* controller = find(domain);
    if (controller == nullptr) continue;
    if (controller->detail([&](const RoutingDomainDetail& d) { return d.can_contain_address(address); })) return domain;
  }
  return std::nullopt;
}

std::optional<RoutingDomain> RoutingDomainControllers::routing_domain_for_flow(const Flow& flow) const {
  const Address& remote = flow.remote.socket_address.address;
  const std::optional<RoutingDomain> remote_domain = routing_domain_for_address(remote);
  if (!remote_domain || !flow.local) return remote_domain;
  const Address& local = flow.local->address;
  if (!local_address_identifies_network(local, remote)) return remote_domain;
  const std::optional<RoutingDomain> local_domain = routing_domain_for_address(local);
  if (!local_domain) return std::nullopt;
  if (*local_domain == *remote_domain) return remote_domain;
  const bool local_takes_remote = peer_info_source_domains(*local_domain).contains(*remote_domain);
  const bool remote_takes_local = peer_info_source_domains(*remote_domain).contains(*local_domain);
  if (local_takes_remote && remote_takes_local) return RoutingDomain::PublicInternet;
  if (local_takes_remote) return local_domain;
  if (remote_takes_local) return remote_domain;
  return std::nullopt;
}

RoutingDomainSet RoutingDomainControllers::routing_domains_for_peer_info(const NodeInfo& node_info) const {
  RoutingDomainSet out;
  for (RoutingDomain domain : kDomainsInOrder) {
    const RoutingDomainController* controller = find(domain);
    if (controller == nullptr) continue;
    const bool valid = controller->detail([&](const RoutingDomainDetail& d) {
      std::size_t count = 0;
      auto all_valid = [&](const std::vector<DialInfoDetail>& details) {
        for (const DialInfoDetail& detail : details) {
          ++count;
          if (!d.ensure_dial_info_is_valid(detail.dial_info)) return false;
        }
        return true;
      };
      if (!all_valid(node_info.dial_info_detail_list())) return false;
      for (const RelayInfo& relay : node_info.relay_info_list())
        if (!all_valid(relay.dial_info_detail_list())) return false;
      return count != 0;
    });
    if (valid) out.insert(controller->routing_domain());
  }
  return out;
}

}  // namespace lumerk
