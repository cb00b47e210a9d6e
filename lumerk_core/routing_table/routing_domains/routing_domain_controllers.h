// The two routing-domain controllers of a node and the questions the rest
// of the node asks about its routing domains without caring which
// controller answers: the domain of an address, of a flow and of a peer's
// node info, and per domain the own current and published peer info, the
// source domains of peer infos, the outbound filter, the relays and the
// contact methods toward a peer (which contact-method resolution asks the
// routing table, ControllerRoutingTableDomains answering).
//
// The controllers are made once, by the routing table's initialisation
// through make_controller (PublicInternet, then LocalNetwork), and kept
// until this object goes. The questions sit on the path of every message:
// they read the controllers without a shared lock of their own and take
// each detail's read lock (striped per thread) for one short section; none
// may be asked while holding a detail lock.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lumerk_core/routing_table/routing_domains/routing_domain_controller.h"
#include "lumerk_core/routing_table/routing_table.h"

namespace lumerk {

class RoutingDomainControllers final : public OwnPeerInfoSource,
                                       public std::enable_shared_from_this<RoutingDomainControllers> {
 public:
  static std::shared_ptr<RoutingDomainControllers> create(LumerkComponentRegistry registry,
                                                          RoutingDomainControllerHooks hooks);

  // The routing table's make_controller: the controller of the domain, made
  // on the first call and the same one afterwards.
  std::function<SharedDomainController(RoutingDomain)> make_controller();

  // A domain without its controller, or a controller of another class,
  // stops the program ("routing domain not found: <domain>", "routing domain
  // not a specific routing domain controller: <domain>").
  SharedRoutingDomainController routing_domain_controller(RoutingDomain domain) const;
  std::shared_ptr<PublicInternetRoutingDomainController> public_internet_controller() const;
  std::shared_ptr<LocalNetworkRoutingDomainController> local_network_controller() const;
  // The domain's controller, or nullptr before it is made.
  SharedRoutingDomainController made_controller(RoutingDomain domain) const;
  // The controllers of the domains in `domains`, LocalNetwork first.
  std::vector<SharedRoutingDomainController> all_routing_domain_controllers(RoutingDomainSet domains) const;

  // The routing table's load and save of the domains' persisted state: a
  // controller whose load fails is logged ("failed to load persisted state
  // for <domain>: <error>", a warning) and the next one still loads; the
  // first failed save ends the save with its error.
  Awaitable<void> load_persisted_states(TableDB db) const;
  Awaitable<Result<void, ErrorReport>> save_persisted_states(TableDBTransaction transaction) const;

  // The published peer info of the domain; none before the controller is made.
  SharedPeerInfo own_peer_info(RoutingDomain domain) const override;
  SharedPeerInfo get_published_peer_info(RoutingDomain domain) const;

  // --- the domain queries ---
  // The own peer info as it would be published now.
  SharedPeerInfo get_current_peer_info(RoutingDomain domain) const;
  // The domain controller's contact methods from peer A to peer B.
  std::vector<ContactMethod> get_contact_method(RoutingDomain domain, const ContactMethodRequest& request) const;
  RoutingDomainSet peer_info_source_domains(RoutingDomain domain) const;
  DialInfoFilter outbound_dial_info_filter(RoutingDomain domain) const;
  // The relays of the current relay compilation; empty without one.
  std::vector<RoutingDomainRelay> routing_domain_relays(RoutingDomain domain) const;
  // The domain whose detail can contain the address.
  std::optional<RoutingDomain> routing_domain_for_address(const Address& address) const;
  // The domain of the remote address, unless the local address names a
  // network of its own domain: then PublicInternet when each domain accepts
  // the other's peer infos, else the one that accepts the other's.
  std::optional<RoutingDomain> routing_domain_for_flow(const Flow& flow) const;
  // The domains that accept every dial info of the node info and of its
  // relays (at least one in all).
  RoutingDomainSet routing_domains_for_peer_info(const NodeInfo& node_info) const;

 private:
  RoutingDomainControllers(LumerkComponentRegistry registry, RoutingDomainControllerHooks hooks)
      : registry_(registry.downgrade()), hooks_(std::move(hooks)) {}
  SharedDomainController make(RoutingDomain domain);
  // The controller of the domain, or nullptr before it is made; no lock.
  const RoutingDomainController* find(RoutingDomain domain) const {
    return fast_[static_cast<std::size_t>(domain)].load(std::memory_order_acquire);
  }
  const RoutingDomainController& get(RoutingDomain domain) const;

  // Weak: the core that owns these controllers holds its registry.
  const WeakLumerkComponentRegistry registry_;
  const RoutingDomainControllerHooks hooks_;
  mutable std::mutex mutex_;
  // By the domain's number; set once, kept until this object goes.
  std::array<SharedRoutingDomainController, 2> controllers_;  // under mutex_
  std::array<std::atomic<const RoutingDomainController*>, 2> fast_{};
};

}  // namespace lumerk
