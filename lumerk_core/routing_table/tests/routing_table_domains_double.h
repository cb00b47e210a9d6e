// The routing domains as the routing table asks them, scripted by a test.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "lumerk_core/routing_table/routing_table_parts.h"

namespace lumerk::testing {

// Valid where the test says (nowhere for a peer info without any dial
// info), the fixed arrival rule, our own current peer infos, the relays in
// use (by id, and with their dial infos) with a count of republications,
// our own dial info details and what we reach out with.
class RoutingTableDomainsDouble final : public RoutingTableDomains {
 public:
  RoutingDomainSet routing_domains_for_peer_info(const NodeInfo& info) const override {
    bool any = !info.dial_info_detail_list().empty();
    for (const RelayInfo& r : info.relay_info_list()) any = any || !r.dial_info_detail_list().empty();
    return any ? valid : RoutingDomainSet{};
  }
  RoutingDomainSet peer_info_source_domains(RoutingDomain domain) const override {
    return domain == RoutingDomain::PublicInternet
               ? RoutingDomainSet{RoutingDomain::LocalNetwork, RoutingDomain::PublicInternet}
               : RoutingDomainSet{RoutingDomain::LocalNetwork};
  }
  SharedPeerInfo current_peer_info(RoutingDomain domain) const override {
    auto it = own.find(domain);
    return it == own.end() ? nullptr : it->second;
  }
  std::vector<NodeIdGroup> relay_node_ids(RoutingDomain domain) const override {
    auto it = relays.find(domain);
    return it == relays.end() ? std::vector<NodeIdGroup>{} : it->second;
  }
  std::vector<RelayDialInfos> relay_dial_infos(RoutingDomain domain) const override {
    std::lock_guard lock(relay_mutex);
    auto it = relay_dial_info_lists.find(domain);
    return it == relay_dial_info_lists.end() ? std::vector<RelayDialInfos>{} : it->second;
  }
  void republish_peer_info(RoutingDomain) override {
    ++republished;
    if (on_republish) on_republish();
  }
  std::vector<DialInfoDetail> own_dial_info_details(RoutingDomain domain) const override {
    auto it = own_details.find(domain);
    return it == own_details.end() ? std::vector<DialInfoDetail>{} : it->second;
  }
  DialInfoFilter outbound_dial_info_filter(RoutingDomain) const override { return outbound; }
  std::vector<ContactMethod> get_contact_method(RoutingDomain, const ContactMethodRequest&) const override {
    return {};
  }

  RoutingDomainSet valid{RoutingDomain::LocalNetwork, RoutingDomain::PublicInternet};
  std::map<RoutingDomain, SharedPeerInfo> own;
  std::map<RoutingDomain, std::vector<NodeIdGroup>> relays;
  // Replaced while the table runs: under relay_mutex.
  mutable std::mutex relay_mutex;
  std::map<RoutingDomain, std::vector<RelayDialInfos>> relay_dial_info_lists;
  std::atomic<int> republished{0};
  std::function<void()> on_republish;
  std::map<RoutingDomain, std::vector<DialInfoDetail>> own_details;
  DialInfoFilter outbound;
};

}  // namespace lumerk::testing
